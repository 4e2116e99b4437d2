"""The focal section when face detection fails and a declared crop is refused."""
import numpy as np
import pytest

from quorvex import _native
from test_media import png

IMAGE = png(np.full((20, 30, 3), 90, np.uint8))
CROP_ERROR = ("invalid_vision_input", "invalid vision input: crop ratio components")
BAD_CROP = [{"kind": "ratio", "width": 0, "height": 1}]


@pytest.fixture(scope="module")
def analyzer():
    return _native.Analyzer()


# profile -> (error_code, reason) of the focal section when the crop is refused
@pytest.mark.parametrize("profile,code,reason", [
    ("cpu-full", "vision_unavailable", "compile local-models for face inference"),
    ("gpu", "gpu_unavailable", "GPU execution provider is not provisioned"),
    ("cpu-lite", *CROP_ERROR),
])
def test_failed_face_detection_outranks_a_refused_crop(analyzer, profile, code, reason):
    focal = analyzer.analyze_media(IMAGE, profile=profile, crops=BAD_CROP)["focal"]
    assert focal["status"] == "failed"
    assert (focal["error_code"], focal["reason"]) == (code, reason)
    if profile == "cpu-lite":
        # Faces are off: the refused crop fails the section on its own.
        assert focal["data"] is None
        return
    # The section keeps its data; the crop's own refusal stands in its crop results.
    data = focal["data"]
    assert data["crops"] == {"error_code": CROP_ERROR[0], "reason": CROP_ERROR[1], "status": "failed"}
    assert data["faces"] == {"error_code": code, "reason": reason, "status": "failed"}
    assert data["focal_point"] == [15.0, 10.0]
    assert data["face_crop_checks_available"] is False


@pytest.mark.parametrize("profile", ["cpu-full", "gpu", "cpu-lite"])
def test_valid_crops_are_listed_whatever_the_face_outcome(analyzer, profile):
    focal = analyzer.analyze_media(IMAGE, profile=profile, crops=[{"kind": "ratio", "width": 1, "height": 1}])["focal"]
    [crop] = focal["data"]["crops"]
    assert crop["crop"] == {"x": 5.0, "y": 0.0, "width": 20.0, "height": 20.0}
    assert focal["status"] == ("ok" if profile == "cpu-lite" else "failed")

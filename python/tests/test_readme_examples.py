"""The README's ways of catching a small local change, on the screen it
describes: a 640 x 400 settings screen whose "Save" button changed colour
(mean 0.005) and whose title-bar clock moved on by a minute."""
import json
import pathlib

import pytest

from quorvex import _native

Image = pytest.importorskip("PIL.Image")
ImageDraw = pytest.importorskip("PIL.ImageDraw")

COMPARE_TOML = """\
# A local peak error of 0.5 or more fails the capture, whatever the mean.
hotspot_fail = 0.5

# The clock in the title bar changes on every run: leave it out.
[[mask]]
rect = [0.9, 0.0, 0.1, 0.08]
"""


def screen(path, button, clock):
    image = Image.new("RGB", (640, 400), (245, 245, 245))
    draw = ImageDraw.Draw(image)
    draw.rectangle([0, 0, 639, 31], fill=(40, 60, 90))
    draw.text((12, 10), "Settings", fill=(255, 255, 255))
    draw.text((592, 10), clock, fill=(255, 255, 255))
    for i in range(6):
        draw.rectangle([24, 56 + i * 40, 616, 84 + i * 40], outline=(200, 200, 200), fill=(255, 255, 255))
        draw.text((36, 64 + i * 40), f"Option {i + 1}", fill=(30, 30, 30))
    draw.rectangle([556, 348, 615, 367], fill=button)
    draw.text((572, 351), "Save", fill=(255, 255, 255))
    path.parent.mkdir(parents=True, exist_ok=True)
    image.save(path)


@pytest.fixture(scope="module")
def screens(tmp_path_factory):
    root = tmp_path_factory.mktemp("readme")
    screen(root / "baseline" / "button.png", (30, 110, 220), "09:41")
    screen(root / "candidate" / "button.png", (30, 150, 120), "09:42")
    screen(root / "baseline" / "clock.png", (30, 110, 220), "09:41")
    screen(root / "candidate" / "clock.png", (30, 110, 220), "09:42")
    (root / "compare.toml").write_text(COMPARE_TOML, encoding="utf-8")
    return root


def entries(root, out, args):
    options = {"sections": [{"command": "compare", "args": args}], "concurrency": 2, "timeout_ms": 120000}
    rows = _native.batch(root / "candidate", root / out, json.dumps(options), root / "baseline")
    found = {}
    for row in rows:
        [section] = row["sections"]
        assert section["error"] is None, section
        [entry] = section["result"]["entries"]
        found[entry["name"]] = (entry, section["exit_code"])
    return found


def test_the_mean_passes_the_button_with_a_local_change(screens):
    button, code = entries(screens, "default", [])["button.png"]
    assert (button["status"], code, button["pass_with_local_change"]) == ("pass", 0, True)
    assert button["metric_used"] == "mean" and 0.004 < button["value"] < 0.006 and button["threshold"] == 0.01


def test_the_maximum_with_its_own_threshold_fails_it(screens):
    button, code = entries(screens, "max", ["--metric", "max", "--threshold", "0.3"])["button.png"]
    assert (button["status"], code, button["metric_used"]) == ("fail", 1, "max")


def test_hotspot_fail_fails_it_and_the_mask_leaves_the_clock_out(screens):
    found = entries(screens, "toml", ["--config", str(screens / "compare.toml")])
    button, code = found["button.png"]
    assert (button["status"], code) == ("fail", 1)
    assert "hotspot_fail: local peak error 0.9297 reaches 0.5" in button["warnings"]
    clock, code = found["clock.png"]
    assert (clock["status"], code, clock["value"]) == ("pass", 0, 0.0)
    # Without the mask the clock alone reaches the peak.
    (screens / "nomask.toml").write_text("hotspot_fail = 0.5\n", encoding="utf-8")
    clock, code = entries(screens, "nomask", ["--config", str(screens / "nomask.toml")])["clock.png"]
    assert (clock["status"], code) == ("fail", 1)

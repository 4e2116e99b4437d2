"""A compare run's own review page, end to end: the batch compares the example
captures, then each item's page opens from disk in a real headless browser."""
import json
import pathlib

import pytest

from quorvex import _native

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples" / "captures"


@pytest.fixture(scope="module")
def receipts(tmp_path_factory):
    out = tmp_path_factory.mktemp("run-page")
    options = {"sections": [{"command": "compare", "args": []}], "concurrency": 2, "timeout_ms": 120000}
    # The captures only: the metadata sidecars beside them are not inputs.
    inputs = [{"path": str(p), "reference": str(EXAMPLES / "baseline" / p.name)}
              for p in sorted((EXAMPLES / "candidate").glob("*.png"))]
    intake = out / "inputs.json"
    intake.write_text(json.dumps({"schema": "quorvex-batch-input.v1", "inputs": inputs}), encoding="utf-8")
    rows = _native.batch(intake, out / "batch", json.dumps(options))
    out = out / "batch"
    return out, rows


def test_example_batch_gives_one_verdict_per_capture(receipts):
    out, rows = receipts
    verdicts = {}
    for row in rows:
        [section] = row["sections"]
        assert section["command"] == "compare" and section["error"] is None
        [entry] = section["result"]["entries"]
        verdicts[entry["name"]] = (entry["status"], section["exit_code"])
    # home is unchanged; settings changed its button colour; profile moved its card by 3 pixels.
    assert verdicts == {"home.png": ("pass", 0), "settings.png": ("fail", 1), "profile.png": ("fail", 1)}
    assert (out / "index.html").is_file() and (out / "quorvex-manifest.json").is_file()


def test_each_run_page_opens_from_disk_and_shows_its_report(receipts, browser):
    out, rows = receipts
    for row in rows:
        page_dir = out / pathlib.Path(row["thumbnail"]).parent / "section-0"
        report = json.loads((page_dir / "quorvex-report.v1.json").read_text(encoding="utf-8"))
        browser.get("about:blank")
        browser.get_log("browser")
        browser.get((page_dir / "index.html").as_uri())
        browser.execute_script("return 1")
        severe = [e for e in browser.get_log("browser") if e.get("level") == "SEVERE"]
        assert severe == []
        data = browser.execute_script("return JSON.parse(document.getElementById('quorvex-data').textContent)")
        assert data["report_id"] == report["report_id"]
        assert [e["name"] for e in data["entries"]] == [e["name"] for e in report["entries"]]
        assert [e["status"] for e in data["entries"]] == [e["status"] for e in report["entries"]]
        # Every image the page names exists beside it.
        for entry in data["entries"]:
            for key in ("baseline", "capture", "heatmap"):
                rel = entry["paths"][key]
                assert rel and (page_dir / rel).is_file(), (entry["name"], key, rel)

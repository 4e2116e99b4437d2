"""The review page in a real headless browser: the real renderer (through the
page_render_tool of the build), the real embedded assets, opened from disk."""
import json
import os
import pathlib
import struct
import subprocess
import time
import zlib

import pytest

EVIL = "evil</script><!--x.png"


def _tool():
    explicit = os.environ.get("QUORVEX_PAGE_TOOL")
    if explicit:
        return pathlib.Path(explicit)
    pkg = os.environ.get("QUORVEX_PKG")
    assert pkg, "QUORVEX_PKG must name the build's package folder (or set QUORVEX_PAGE_TOOL)"
    tool = pathlib.Path(pkg).resolve().parent / "core" / "tests" / "page_render_tool"
    assert tool.exists(), f"{tool} is missing: build the project first"
    return tool


def _png(path, width, height, pixel):
    """A small RGB PNG whose pixels come from pixel(x, y) -> (r, g, b)."""
    rows = b"".join(b"\x00" + b"".join(bytes(pixel(x, y)) for x in range(width)) for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows))
                     + chunk(b"IEND", b""))


def _paths(base=None, cap=None, heat=None):
    return {"baseline": base, "capture": cap, "heatmap": heat, "signed_diff": None, "nonfinite_mask": None}


def _entry(name, status, value, metrics, paths, **extra):
    e = {
        "name": name, "status": status, "metric_used": "mean", "threshold": 0.01, "value": value,
        "metrics": metrics, "properties": None, "paths": paths, "error": None, "regions": [],
        "masked_fraction": None, "bit_identical": None, "file_bytes_identical": None,
        "capture_validity": {"status": "valid", "reasons": []}, "meta_declared_unchanged": [], "hdr": None,
        "meta_diff": [], "meta_ignored_diff": [], "baseline_properties": None, "warnings": [],
        "baseline_sha256": "a" * 64, "capture_sha256": "b" * 64, "hotspots": [], "pass_with_local_change": False,
    }
    e.update(extra)
    return e


def _metrics(mean, mx):
    return {"mean": mean, "max": mx, "p50": 0.0, "p95": mx, "p99": mx, "frac_above_0_1": 0.1,
            "frac_above_0_5": 0.0, "width": 32, "height": 24}


def _report():
    hotspot = {"rect_px": [8, 6, 10, 8], "rect_frac": [0.25, 0.25, 0.3125, 0.333], "area_px": 80,
               "area_frac": 0.1, "mean_flip": 0.4, "max_flip": 0.9, "share_of_total_error": 0.8,
               "position": "center"}
    entries = [
        _entry("a.png", "pass", 0.001, _metrics(0.001, 0.01),
               _paths("images/a.d/baseline.png", "images/a.d/capture.png", "images/a.d/heatmap.png")),
        _entry(EVIL, "fail", 0.2, _metrics(0.2, 0.9),
               _paths("images/e.d/baseline.png", "images/e.d/capture.png", "images/e.d/heatmap.png"),
               hotspots=[hotspot], warnings=["</script><script>window.__pwned=1</script>"]),
        _entry("gone.png", "missing", None, None, _paths(), baseline_sha256=None, capture_sha256=None),
    ]
    return {
        "schema": "quorvex-report.v2", "tool_version": "0.3.0", "generated_at_unix": 1700000123,
        "baseline_dir": "base", "capture_dir": "cap",
        "config": {"mask_mode": "exclude", "entries": [], "ignore": [], "default_threshold": 0.01,
                   "default_metric": "mean", "pixels_per_degree": 67.0, "fail_on_new": True,
                   "mode": "regression", "labels": {"baseline": "main", "capture": "branch"},
                   "meta": {"allow_unreached": [], "require_valid_arms": False, "arm_ignore": [], "intended": [],
                            "required_keys": [], "changes": [], "name": "quorvex-meta.json", "required": False,
                            "declared": [], "ignored": []},
                   "allow_empty": False, "fail_on_nonfinite": True, "hotspot_fail": None,
                   "hotspot_local_max": 0.5, "hotspot_local_min_pixels": 16},
        "totals": {"total": 3, "pass": 1, "fail": 1, "new": 0, "missing": 1, "error": 0},
        "entries": entries,
    }


@pytest.fixture(scope="module")
def page(tmp_path_factory):
    out = tmp_path_factory.mktemp("page")
    for d in ("a.d", "e.d"):
        _png(out / "images" / d / "baseline.png", 32, 24, lambda x, y: (x * 8, y * 10, 40))
        _png(out / "images" / d / "capture.png", 32, 24, lambda x, y: (x * 8, y * 10, 200 if 8 <= x < 18 else 40))
        _png(out / "images" / d / "heatmap.png", 32, 24, lambda x, y: (250, 200, 0) if 8 <= x < 18 else (0, 0, 60))
    report = _report()
    report_file = out.parent / (out.name + "-report.json")
    report_file.write_text(json.dumps(report, separators=(",", ":"), ensure_ascii=False), encoding="utf-8")
    proposal = {"question": "Is the change intended?", "answer": "accept", "prob": 0.8, "source": "model-x",
                "timestamp_ms": 1, "note": "", "hotspot": 1}
    (out / "quorvex-decisions.v1.js").write_text(
        "window.__quorvexDecisions=" + json.dumps({"sets": [{"name": EVIL, "proposals": [proposal]}]}) + ";\n",
        encoding="utf-8")
    done = subprocess.run([str(_tool()), str(report_file), str(out)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return {"dir": out, "report": report, "proposal": proposal}


def _open(browser, page, hash_=""):
    browser.get((page["dir"] / "index.html").as_uri() + hash_)
    browser.execute_script("return 1")
    _wait(browser, "return document.querySelectorAll('#tbody tr').length > 0")


def _wait(browser, script, timeout=10):
    end = time.time() + timeout
    while time.time() < end:
        value = browser.execute_script(script)
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for: " + script)


def _severe(browser):
    return [e for e in browser.get_log("browser") if e.get("level") == "SEVERE"]


def test_page_opens_without_errors_and_its_data_slot_is_the_report(browser, page):
    browser.get("about:blank")
    browser.get_log("browser")
    _open(browser, page)
    assert _severe(browser) == []
    data = browser.execute_script("return JSON.parse(document.getElementById('quorvex-data').textContent)")
    assert data == page["report"]
    # The hostile name and warning stayed text: nothing ran, one data element.
    assert browser.execute_script("return window.__pwned === undefined")
    assert browser.execute_script("return document.querySelectorAll('script[type=\"application/json\"]').length") == 1
    assert browser.title == "quorvex report"
    # Failures only by default, worst first; the count says so.
    names = browser.execute_script("return [...document.querySelectorAll('#tbody tr')].map(r => r.dataset.name)")
    assert names == [EVIL, "gone.png"]
    assert browser.find_element("id", "count").text == "2 of 3 entries"
    browser.find_element("id", "f-all").click()
    names = browser.execute_script("return [...document.querySelectorAll('#tbody tr')].map(r => r.dataset.name)")
    assert names == [EVIL, "gone.png", "a.png"]
    # The header and summary came from the renderer.
    assert "Regression: 1 fail, 1 missing of 3 images" in browser.find_element("css selector", ".verdict").text
    assert "67" in browser.find_element("id", "meta").text
    chips = browser.find_element("id", "chips").text
    assert "1 Fail" in chips and "1 Missing" in chips and "1 Pass" in chips


def test_comparison_views_switch_and_live_in_the_hash(browser, page):
    _open(browser, page)
    browser.find_element("css selector", f'#tbody tr[data-name="{EVIL}"]').click()
    _wait(browser, "return !document.getElementById('stage-wrap').hidden")
    state = browser.execute_script("return window.quorvex.get()")
    assert state["entry"] == EVIL and state["layout"] == "side"
    srcs = browser.execute_script("return [...document.querySelectorAll('#stage img.layer')].map(i => i.getAttribute('src'))")
    assert srcs == ["images/e.d/baseline.png", "images/e.d/capture.png"]
    for layout, expect in [("swipe", ["images/e.d/baseline.png", "images/e.d/capture.png"]),
                           ("heatmap", ["images/e.d/capture.png", "images/e.d/heatmap.png"]),
                           ("flicker", ["images/e.d/baseline.png", "images/e.d/capture.png"]),
                           ("diff", ["images/e.d/baseline.png", "images/e.d/capture.png"])]:
        browser.find_element("css selector", f'#stage-wrap button[data-layout="{layout}"]').click()
        assert browser.execute_script("return window.quorvex.get().layout") == layout
        assert f"layout={layout}" in browser.execute_script("return location.hash")
        srcs = browser.execute_script(
            "return [...document.querySelectorAll('#stage img.layer')].map(i => i.getAttribute('src'))")
        assert srcs == expect, layout
    # Images really load from disk.
    _wait(browser, "return [...document.querySelectorAll('#stage img.layer')].every(i => i.complete && i.naturalWidth === 32)")
    # Keyboard and automation interface: layouts, hotspot focus, invalid values dropped.
    browser.execute_script("window.quorvex.set({layout: 'swipe', split: 0.25, channel: 'luma', zoom: 99})")
    state = browser.execute_script("return window.quorvex.get()")
    assert (state["layout"], state["split"], state["channel"], state["zoom"]) == ("swipe", 0.25, "luma", "fit")
    assert "url(\"#ch-l\")" in browser.execute_script(
        "return document.querySelector('#stage img.layer').style.filter") or "url(#ch-l)" in browser.execute_script(
        "return document.querySelector('#stage img.layer').style.filter")
    browser.find_element("css selector", "body").send_keys("h")
    state = browser.execute_script("return window.quorvex.get()")
    assert state["hotspot"] == 1 and state["zoom"] != "fit"
    link = browser.execute_script("return window.quorvex.link()")
    assert "hotspot=1" in link and "split=0.25" in link and "channel=luma" in link
    snap = browser.execute_script("return window.quorvex.snapshot()")
    assert snap.startswith("data:image/png;base64,")
    # A link opens the same view.
    browser.get("about:blank")
    browser.get(link)
    _wait(browser, "return !document.getElementById('stage-wrap').hidden")
    state = browser.execute_script("return window.quorvex.get()")
    assert (state["entry"], state["layout"], state["split"], state["hotspot"]) == (EVIL, "swipe", 0.25, 1)
    assert browser.execute_script("return document.querySelectorAll('#stage .box').length") >= 1
    browser.find_element("css selector", "body").send_keys("\ue00c")  # Escape closes the stage
    _wait(browser, "return document.getElementById('stage-wrap').hidden")
    assert "entry=" not in browser.execute_script("return location.hash")
    assert _severe(browser) == []


def test_decisions_are_recorded_kept_and_exported(browser, page):
    _open(browser, page)
    browser.execute_script("localStorage.clear()")
    _open(browser, page)
    # A proposal from the sidecar shows as a chip; confirming it records its answer.
    browser.find_element("css selector", f'#tbody tr[data-name="{EVIL}"]').click()
    _wait(browser, "return document.querySelector('.proposal') !== null")
    assert "accept" in browser.find_element("css selector", ".proposal").text
    browser.find_element("css selector", ".proposal button.confirm").click()
    key = "quorvex-report.v1:1700000123:3"
    stored = json.loads(browser.execute_script(f"return localStorage.getItem('{key}')"))
    assert stored["dec"][EVIL]["decision"] == "accept"
    # A decision for another entry by keyboard, with a note.
    browser.find_element("css selector", "body").send_keys("]")
    _wait(browser, "return window.quorvex.get().entry === 'gone.png'")
    note = browser.find_element("id", "decision-note")
    browser.find_element("css selector", '#stage-decision button[data-decision="reject"]').click()
    note = browser.find_element("id", "decision-note")
    note.send_keys("baseline lost")
    browser.find_element("css selector", '#stage-decision button[data-decision="reject"]').click()
    browser.find_element("css selector", "body").send_keys("\ue00c")
    _wait(browser, "return document.getElementById('stage-wrap').hidden")
    # Decisions survive a reload (local storage) and show in the table.
    _open(browser, page)
    cells = browser.execute_script(
        "return Object.fromEntries([...document.querySelectorAll('#tbody tr')].map(r => [r.dataset.name, r.lastChild.textContent]))")
    assert cells[EVIL] == "Accept" and cells["gone.png"] == "Reject"
    # Export.
    select = browser.find_element("id", "reviewer-context")
    browser.execute_script("arguments[0].value = 'false'", select)
    for f in browser.downloads.iterdir():
        f.unlink()
    browser.find_element("id", "export").click()
    target = browser.downloads / "quorvex-decisions.v1.json"
    end = time.time() + 15
    while not target.exists() and time.time() < end:
        time.sleep(0.1)
    assert target.exists(), list(browser.downloads.iterdir())
    time.sleep(0.2)
    doc = json.loads(target.read_text(encoding="utf-8"))
    assert list(doc) == ["reviewer_exposure", "saw_model_proposals", "schema", "seed", "labels", "blind", "dirs", "sets"]
    assert doc["schema"] == "quorvex-decisions.v1"
    assert doc["reviewer_exposure"] == {
        "mapping_access": {"availability": "available", "value": True},
        "implementation_context": {"availability": "available", "value": False},
        "reviewer": None,
    }
    assert doc["saw_model_proposals"] is True
    assert doc["labels"] == ["main", "branch"]
    assert doc["dirs"] == ["base", "cap"]
    by_name = {s["name"]: s for s in doc["sets"]}
    assert [s["name"] for s in doc["sets"]] == [EVIL, "gone.png"]
    evil = by_name[EVIL]
    assert evil["decision"] == "accept" and evil["proposals"] == [page["proposal"]]
    assert evil["sha256"] == ["a" * 64, "b" * 64]
    assert isinstance(evil["timestamp_ms"], int) and evil["timestamp_ms"] > 0
    gone = by_name["gone.png"]
    assert gone["decision"] == "reject" and gone["note"] == "baseline lost" and gone["sha256"] == [None, None]
    for s in doc["sets"]:
        assert (s["chosen_label"], s["no_difference"], s["roi"], s["chosen_dir"]) == (None, False, None, None)
    assert _severe(browser) == []


def test_pixel_data_script_lists_the_entry_images(page):
    text = (page["dir"] / "report-pixels.js").read_text(encoding="utf-8")
    prefix = "window.__quorvexReportPixels="
    assert text.startswith(prefix) and text.endswith(";\n")
    data = json.loads(text[len(prefix):-2])
    assert data == {
        "a.png": ["images/a.d/baseline.png", "images/a.d/capture.png", "images/a.d/heatmap.png"],
        EVIL: ["images/e.d/baseline.png", "images/e.d/capture.png", "images/e.d/heatmap.png"],
        "gone.png": [None, None, None],
    }
    assert "</" not in text

"""Compare the candidate captures against their baselines and say what passed.

    python3 examples/compare_folders.py [OUT]

Each image of examples/captures/candidate is compared with the image of the
same name in examples/captures/baseline, under the run configuration
examples/captures/compare.toml. The capture metadata sidecars
(quorvex-meta.json) beside the images say how each side was made, so every
verdict is a real pass or fail.

Prints one line per capture (verdict, mean FLIP value against its threshold,
review page) and a summary line. The batch index is OUT/index.html.
Exit status: 0 when every capture passed; 1 when one regressed, failed or
could not be compared; 2 when the comparison could not be run at all (quorvex
not installed, the folders, the run configuration or OUT unusable).
"""
import json
import pathlib
import sys
import tempfile

try:
    import quorvex._native as native
except ImportError as error:
    print(f"compare_folders: quorvex cannot be imported ({error}); bash scripts/quickstart.sh installs it into .venv/",
          file=sys.stderr)
    sys.exit(2)

META_NAME = "quorvex-meta.json"  # the run configuration's default meta_name


def images(folder):
    """The files of a folder that are captures, not metadata sidecars."""
    return sorted(p for p in folder.iterdir() if p.is_file() and not p.name.endswith(META_NAME))


def batch(candidates, baselines, config, out):
    """One compare section per candidate, with the baseline of the same name.

    The inputs go through an intake file so that the sidecars beside the
    images are read as metadata, not compared as inputs.
    """
    inputs = [{"path": str(p), "reference": str(baselines / p.name)} for p in images(candidates)]
    options = {
        "sections": [{"command": "compare", "args": ["--config", str(config)]}],
        "concurrency": 2,
        "timeout_ms": 60000,
    }
    with tempfile.TemporaryDirectory() as tmp:
        intake = pathlib.Path(tmp) / "inputs.json"
        intake.write_text(json.dumps({"schema": "quorvex-batch-input.v1", "inputs": inputs}), encoding="utf-8")
        return native.batch(intake, out, json.dumps(options))


def verdict(row, out):
    """(verdict, detail, review page or None, regressed) of one receipt."""
    name = pathlib.Path(row["path"]).name
    page = None
    if row.get("thumbnail"):
        page = out / pathlib.Path(row["thumbnail"]).parent / "section-0" / "index.html"
        if not page.is_file():
            page = None
    sections = row.get("sections") or []
    if not sections:
        return name, "error", f"input {row['status']}", page, True
    section = sections[0]
    result = section.get("result")
    if not isinstance(result, dict) or not result.get("entries"):
        return name, "error", section.get("error") or f"compare {section.get('status')}", page, True
    entry = result["entries"][0]
    regressed = section.get("exit_code") != 0
    status = entry.get("status")
    if status == "pass":
        word = "pass with local change" if entry.get("pass_with_local_change") else "pass"
    elif status == "fail":
        word = "fail"
    else:
        return name, "error", entry.get("error") or str(status), page, True
    value, threshold = entry.get("value"), entry.get("threshold")
    shown = "NaN" if value is None else f"{value:.4f}"
    detail = f"{entry.get('metric_used', 'mean')} {shown} against threshold {threshold:g}"
    return name, word, detail, page, regressed


def main(argv):
    here = pathlib.Path(__file__).resolve().parent / "captures"
    out = pathlib.Path(argv[1] if len(argv) > 1 else "quorvex-example-out").resolve()
    rows = batch(here / "candidate", here / "baseline", here / "compare.toml", out)

    counts = {"pass": 0, "pass with local change": 0, "fail": 0, "error": 0}
    regressed = False
    for row in rows:
        name, word, detail, page, worse = verdict(row, out)
        counts[word] += 1
        regressed = regressed or worse or word in ("fail", "error")
        print(f"{name}: {word} ({detail})")
        print(f"  review page: {page if page is not None else 'none'}")
    summary = ", ".join(f"{n} {word}" for word, n in counts.items() if n)
    print(f"{len(rows)} compared: {summary}")
    print(f"batch index: {out / 'index.html'}")
    return 1 if regressed else 0


if __name__ == "__main__":
    try:
        status = main(sys.argv)
    except Exception as error:  # the run itself failed: no verdict to give
        print(f"compare_folders: the comparison could not be run: {error}", file=sys.stderr)
        status = 2
    sys.exit(status)

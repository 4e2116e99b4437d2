"""Compare the candidate captures against their baselines and say what passed.

    python3 examples/compare_folders.py [OUT]

Each image of captures/candidate is compared with the one of the same name in
captures/baseline, under the run configuration captures/compare.toml, in a new
folder OUT/run-N (OUT: quorvex-example-out). Exit status: 0 every capture
passed, 1 one did not, 2 nothing was compared, 130 interrupted. The checks and
messages around the library calls are compare_support.py's.
"""
import json
import os
import pathlib
import sys

import compare_support as support  # beside this file; says how to install quorvex when it is missing
import quorvex._native as native

CAPTURES = pathlib.Path(__file__).resolve().parent / "captures"


def compare(names, candidates, baselines, config, run):
    """One receipt per name, in order (one compare section per capture), and what quorvex wrote to stderr."""
    # An intake file, so that the sidecars beside the images are read as their metadata, not compared.
    inputs = [{"path": str(candidates / name), "reference": str(baselines / name)} for name in names]
    options = {"sections": [{"command": "compare", "args": ["--config", str(config)]}],
               "concurrency": 2, "timeout_ms": 60000}
    with support.intake_file(inputs) as intake, support.batch_errors(run), support.stderr_held() as held:
        receipts = native.batch(intake, run, json.dumps(options))
    by_path = {receipt.get("path"): receipt for receipt in receipts}
    return [by_path.get(item["path"], {"path": item["path"], "status": "missing"}) for item in inputs], held


def verdict(receipt, run):
    """(word, detail, regressed) of one capture: read from the report entry of its compare section."""
    why = support.no_verdict(receipt)
    if why is not None:
        return "error", why, True
    section = receipt["sections"][0]
    entry = section["result"]["entries"][0]
    if entry["status"] == "pass":
        word = "pass with local change" if entry["pass_with_local_change"] else "pass"
    elif entry["status"] == "fail":
        word = "fail"
    else:  # "error": the pair could not be measured
        return "error", support.entry_error(entry, receipt, run), True
    value = "NaN" if entry["value"] is None else f"{entry['value']:.4f}"
    detail = f"{entry['metric_used']} {value} against threshold {entry['threshold']:g}"
    return word, detail, section["exit_code"] != 0  # exit code 1: a regression


def main(argv):
    candidates, baselines, config = CAPTURES / "candidate", CAPTURES / "baseline", CAPTURES / "compare.toml"
    out = pathlib.Path(argv[1] if len(argv) > 1 else "quorvex-example-out").resolve()
    document = support.check_config(config)
    decided, compared = support.plan(candidates, baselines, document)

    receipts, run = {}, None
    if compared:
        run = support.new_run_folder(out)
        received, held = compare(compared, candidates, baselines, config, run)
        support.config_failure(received, config, document, baselines)
        receipts = dict(zip(compared, received))
        for line in support.true_for_the_run(held, received, document):
            print(line, file=sys.stderr)

    counts = {"pass": 0, "pass with local change": 0, "fail": 0, "error": 0, "missing capture": 0}
    regressed = False
    for name in sorted(set(decided) | set(receipts), key=os.fsencode):
        if name in receipts:
            word, detail, worse = verdict(receipts[name], run)
            page = support.review_page(receipts[name], run)
        else:
            (word, detail), page, worse = decided[name], None, True
        counts[word] += 1
        regressed = regressed or worse or word not in ("pass", "pass with local change")
        print(f"{support.shown(name)}: {word} ({detail})")
        print(f"  review page: {page if page is not None else 'none'}")
    print(f"{sum(counts.values())} compared: " + ", ".join(f"{n} {word}" for word, n in counts.items() if n))
    if run is None:
        print("receipts of this run: none (no capture could be given to quorvex)")
    else:
        print(f"receipts of this run: {run / 'index.html'} (the verdicts are on the review pages above)")
    return 1 if regressed else 0


def cli(argv):
    """main(argv) with every way of ending mapped to its exit status and one stderr line."""
    return support.cli(main, argv)


if __name__ == "__main__":
    sys.exit(cli(sys.argv))

"""Compare the candidate captures against their baselines and say what passed.

    python3 examples/compare_folders.py [OUT]

Each image of examples/captures/candidate is compared with the image of the
same name in examples/captures/baseline, under the run configuration
examples/captures/compare.toml. The capture metadata sidecars
(quorvex-meta.json) beside the images say how each side was made, so every
verdict is a real pass or fail.

Every run writes a new folder OUT/run-N (run-1, run-2, ...; OUT defaults to
quorvex-example-out) and reports only what it measured there: the captures as
they are now, under the run configuration as it is now. A batch run into a
folder it already wrote would reuse its receipts (a receipt stands for the
images' content, not for the configuration's) and list every receipt the folder
ever got.

Before the batch it checks the two folders and the run configuration (read
once: a file that cannot be read, is no TOML or names an unknown key stops it).
Prints one line per capture (verdict, mean FLIP value against its threshold,
review page), a summary line, and where the run's receipts are.
Exit status: 0 when every capture passed; 1 when one regressed, failed or
could not be compared; 2 when nothing was compared (quorvex not installed, the
folders, the run configuration or OUT unusable), with one line on stderr
naming the file or folder and what to do; 130 when interrupted.
"""
import difflib
import json
import os
import pathlib
import stat
import sys
import tempfile

try:
    import quorvex._native as native
except ImportError as error:
    print(f"compare_folders: quorvex cannot be imported ({error}); bash scripts/quickstart.sh installs it into .venv/",
          file=sys.stderr)
    sys.exit(2)

META_NAME = "quorvex-meta.json"  # the run configuration's default meta_name
CONFIG_LIMIT = 1 << 20  # bytes; a run configuration is a few lines
# The top-level keys of a run configuration file.
CONFIG_KEYS = frozenset("""
    require_valid_arms allow_unreached arm_ignore fingerprint_map max_record_bytes temporal_tiles layers
    render_evidence spatial intended_variables arm_variables required_effect capture brand changes
    symlink_targets fs_timeout_ms threshold metric fail_on_new ppd meta_name perf_name gpu_clock_map
    perf_noise perf_noise_file perf_noise_k perf_resolution_ms perf_resolution_ticks perf_min_delta_ms
    perf_min_delta_pct require_matching_meta hotspot_threshold hotspots hotspot_min_share hotspot_fail
    hotspot_local_max hotspot_local_min_pixels allow_empty fail_on_nonfinite ignore override buffer region
    mask mask_mode hdr diagnostics decisions""".split())


class Unusable(Exception):
    """Nothing can be compared: the one line to print, naming the file or folder and what to do."""


def images(folder):
    """The files of a folder that are captures, not metadata sidecars."""
    return sorted(p for p in folder.iterdir() if p.is_file() and not p.name.endswith(META_NAME))


def check_folders(candidates, baselines):
    """The captures to compare; Unusable when a folder cannot be used."""
    for role, folder in (("candidate", candidates), ("baseline", baselines)):
        if not folder.is_dir():
            why = "is not a folder" if folder.exists() else "does not exist"
            raise Unusable(f"the {role} folder {folder} {why}; it holds the {role} captures")
    try:
        found = images(candidates)
    except OSError as error:
        raise Unusable(f"the candidate folder {candidates} cannot be read: {error.strerror}") from None
    if not found:
        raise Unusable(f"the candidate folder {candidates} holds no capture; put the images to compare there")
    return found


def read_config(config):
    """The run configuration's text, read once; Unusable with the file and its first error."""
    try:
        fd = os.open(config, os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0))
    except OSError as error:
        raise Unusable(f"the run configuration {config} cannot be read: {error.strerror}") from None
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise Unusable(f"the run configuration {config} is not a regular file")
        chunks, size = [], 0
        while size <= CONFIG_LIMIT and (chunk := os.read(fd, CONFIG_LIMIT + 1 - size)):
            chunks.append(chunk)
            size += len(chunk)
        data = b"".join(chunks)
    except OSError as error:
        raise Unusable(f"the run configuration {config} cannot be read: {error.strerror}") from None
    finally:
        os.close(fd)
    if len(data) > CONFIG_LIMIT:
        raise Unusable(f"the run configuration {config} is larger than {CONFIG_LIMIT} bytes")
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as error:
        raise Unusable(f"the run configuration {config} is not UTF-8 text (byte {error.start})") from None


def check_config(config):
    """Stops at the first error the run configuration shows before any capture is compared.

    The TOML syntax and the top-level key names are checked here; the
    values are checked by quorvex when the batch loads the file (see
    config_failure).
    """
    text = read_config(config)
    try:
        import tomllib
    except ModuleNotFoundError:  # Python 3.10: the batch's own check alone
        return
    try:
        document = tomllib.loads(text)
    except tomllib.TOMLDecodeError as error:
        raise Unusable(f"the run configuration {config} is not valid TOML: {error}") from None
    for key in document:
        if key not in CONFIG_KEYS:
            close = difflib.get_close_matches(key, sorted(CONFIG_KEYS), n=1)
            hint = f"; did you mean {close[0]}?" if close else ""
            raise Unusable(f"the run configuration {config} has an unknown key {json.dumps(key)}{hint}")


def new_run_folder(out):
    """OUT/run-N with the next free N, made here and empty."""
    if out.exists() and not out.is_dir():
        raise Unusable(f"the output folder {out} is a file, not a folder; name another folder")
    try:
        out.mkdir(parents=True, exist_ok=True)
        taken = [int(p.name[4:]) for p in out.iterdir() if p.name.startswith("run-") and p.name[4:].isdigit()]
    except OSError as error:
        raise Unusable(f"the output folder {out} cannot be made or read ({error.strerror}); "
                       "name a folder you can write to") from None
    n = max(taken, default=0)
    while True:
        n += 1
        run = out / f"run-{n}"
        try:
            run.mkdir()
            return run
        except FileExistsError:
            continue
        except OSError as error:
            raise Unusable(f"the output folder {run} cannot be made ({error.strerror}); "
                           "name a folder you can write to") from None


def batch(captures, baselines, config, run):
    """One compare section per candidate, with the baseline of the same name.

    The inputs go through an intake file so that the sidecars beside the
    images are read as metadata, not compared as inputs.
    """
    inputs = [{"path": str(p), "reference": str(baselines / p.name)} for p in captures]
    options = {
        "sections": [{"command": "compare", "args": ["--config", str(config)]}],
        "concurrency": 2,
        "timeout_ms": 60000,
    }
    with tempfile.TemporaryDirectory() as tmp:
        intake = pathlib.Path(tmp) / "inputs.json"
        intake.write_text(json.dumps({"schema": "quorvex-batch-input.v1", "inputs": inputs}), encoding="utf-8")
        try:
            rows = native.batch(intake, run, json.dumps(options))
        except native.QuorvexError as error:
            raise Unusable(f"the batch into {run} failed: {error}; name another output folder") from None
    # The folder is new: its receipts are this run's. Keep the inputs' order.
    by_path = {row.get("path"): row for row in rows}
    return [by_path.get(item["path"], {"path": item["path"], "status": "missing"}) for item in inputs]


def config_failure(rows, config):
    """The error of the run configuration that failed every compare section, or None.

    A file that quorvex refuses when the batch loads it fails each capture's
    section the same way before anything is measured: no verdict about any
    capture. Its errors name the file, or the feature it would need.
    """
    errors = set()
    for row in rows:
        sections = row.get("sections") or [{}]
        if isinstance(sections[0].get("result"), dict) or not sections[0].get("error"):
            return None
        errors.add(sections[0]["error"])
    if len(errors) != 1:
        return None
    error = errors.pop().splitlines()[0]
    if str(config) in error:
        return error
    if error.startswith("feature_unavailable"):
        return f"{error} (run configuration {config})"
    return None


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
        error = section.get("error") or f"compare {section.get('status')}"
        if row.get("reference") and row.get("reference_sha256") is None:
            error += f"; baseline {row['reference']} cannot be read"
        return name, "error", error, page, True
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
    candidates, baselines, config = here / "candidate", here / "baseline", here / "compare.toml"
    out = pathlib.Path(argv[1] if len(argv) > 1 else "quorvex-example-out").resolve()
    captures = check_folders(candidates, baselines)
    check_config(config)
    run = new_run_folder(out)
    rows = batch(captures, baselines, config, run)
    failure = config_failure(rows, config)
    if failure is not None:
        raise Unusable(f"nothing was compared: {failure}")

    counts = {"pass": 0, "pass with local change": 0, "fail": 0, "error": 0}
    regressed = False
    for row in rows:
        name, word, detail, page, worse = verdict(row, run)
        counts[word] += 1
        regressed = regressed or worse or word in ("fail", "error")
        print(f"{name}: {word} ({detail})")
        print(f"  review page: {page if page is not None else 'none'}")
    summary = ", ".join(f"{n} {word}" for word, n in counts.items() if n)
    print(f"{len(rows)} compared: {summary}")
    print(f"receipts of this run: {run / 'index.html'} (the verdicts are on the review pages above)")
    return 1 if regressed else 0


def cli(argv):
    """main(argv) with every way of ending mapped to its exit status and one stderr line."""
    try:
        return main(argv)
    except Unusable as error:
        print(f"compare_folders: {error}", file=sys.stderr)
    except KeyboardInterrupt:
        print("compare_folders: interrupted; nothing more was compared", file=sys.stderr)
        return 130
    except Exception as error:  # the run itself failed: no verdict to give
        print(f"compare_folders: the comparison could not be run: {error}", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(cli(sys.argv))

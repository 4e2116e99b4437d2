"""The first run a user makes: examples/compare_folders.py against the built
package, its lines per capture, its summary and its exit status."""
import importlib.util
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

import quorvex

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"
PACKAGE = pathlib.Path(quorvex.__file__).resolve().parents[1]

LINE = re.compile(r"^(?P<name>\S+): (?P<verdict>pass with local change|pass|fail|error|missing capture) \((?P<detail>.*)\)$")
MEAN = re.compile(r"^mean (?P<value>\d+\.\d{4}) against threshold (?P<threshold>\S+)$")


def run_example(examples, out):
    env = dict(os.environ, PYTHONPATH=str(PACKAGE))
    done = subprocess.run([sys.executable, str(examples / "compare_folders.py"), str(out)], env=env,
                          capture_output=True, text=True, timeout=300, check=False)
    return done.returncode, done.stdout.splitlines(), done.stderr


def parse(lines, out, run=1):
    """{name: (verdict, detail)} of the capture lines; each names an existing review page in OUT/run-<run>."""
    folder = out / f"run-{run}"
    found = {}
    for line, page in zip(lines[0:-2:2], lines[1:-2:2]):
        m = LINE.match(line)
        assert m, line
        assert page.startswith("  review page: "), page
        page_path = pathlib.Path(page.removeprefix("  review page: "))
        if m["verdict"] not in ("error", "missing capture"):
            assert page_path.is_file() and page_path.name == "index.html", page
            assert page_path.parent.name == "section-0" and folder in page_path.parents, page
        assert m["name"] not in found, line
        found[m["name"]] = (m["verdict"], m["detail"])
    assert lines[-1] == f"receipts of this run: {folder / 'index.html'} (the verdicts are on the review pages above)"
    assert (folder / "index.html").is_file()
    return found


def test_shipped_example_passes_one_capture_and_fails_two(tmp_path):
    out = tmp_path / "out"
    code, lines, stderr = run_example(EXAMPLES, out)
    assert code == 1, stderr
    found = parse(lines, out)
    assert {name: v for name, (v, _) in found.items()} == {"home.png": "pass", "profile.png": "fail",
                                                           "settings.png": "fail"}
    means = {name: MEAN.match(detail) for name, (_, detail) in found.items()}
    assert all(means.values()), found
    assert {m["threshold"] for m in means.values()} == {"0.01"}
    assert float(means["home.png"]["value"]) == 0.0
    assert all(float(means[n]["value"]) > 0.01 for n in ("profile.png", "settings.png"))
    assert lines[-2] == "3 compared: 1 pass, 2 fail"


def copy_examples(tmp_path, change):
    examples = tmp_path / "examples"
    # As a fresh clone has it: without the outputs of earlier runs of the examples.
    shutil.copytree(EXAMPLES, examples, ignore=shutil.ignore_patterns(
        "__pycache__", "out", "out-*", "frames", "recording.mp4", "quorvex-example-out"))
    change(examples / "captures")
    return examples


def all_same(captures):
    for p in (captures / "baseline").glob("*.png"):
        shutil.copyfile(p, captures / "candidate" / p.name)


def one_unreadable(captures):
    all_same(captures)
    (captures / "candidate" / "profile.png").write_bytes(b"not an image")


def local_change(captures):
    """A small solid square on an otherwise identical capture: far under the mean threshold."""
    image_mod = pytest.importorskip("PIL.Image")
    all_same(captures)
    with image_mod.open(captures / "baseline" / "home.png") as base:
        image = base.convert("RGB")
    for x in range(20, 28):
        for y in range(20, 28):
            image.putpixel((x, y), (255, 0, 255) if sum(image.getpixel((x, y))) < 384 else (0, 160, 0))
    image.save(captures / "candidate" / "home.png")


def removed(side, name):
    """All captures the same, then one file of a side deleted."""
    def change(captures):
        all_same(captures)
        (captures / side / name).unlink()
    return change


baseline_missing = removed("baseline", "profile.png")
sidecar_missing = removed("candidate", "quorvex-meta.json")
candidate_deleted = removed("candidate", "settings.png")


def symlinked_capture(captures):
    """Identical captures kept as a link to the baseline."""
    all_same(captures)
    (captures / "candidate" / "home.png").unlink()
    (captures / "candidate" / "home.png").symlink_to(captures / "baseline" / "home.png")


def symlinked_baseline(captures):
    all_same(captures)
    (captures / "baseline" / "home.png").rename(captures / "home.png")
    (captures / "baseline" / "home.png").symlink_to(captures / "home.png")


def stray_files(captures):
    all_same(captures)
    (captures / "candidate" / "notes.txt").write_text("to do\n", encoding="utf-8")
    (captures / "candidate" / ".DS_Store").write_bytes(b"\0\0\0\1Bud1" + bytes(64))


def in_both(name):
    """All captures the same, and one more capture of that name (bytes) on both sides."""
    def change(captures):
        all_same(captures)
        for side in ("baseline", "candidate"):
            shutil.copyfile(captures / "baseline" / "home.png", os.fsdecode(os.fsencode(captures / side) + b"/" + name))
    return change


LONG_NAME = "l" * 246 + ".png"  # 250 bytes: its own sidecars' names are too long to exist
long_name = in_both(LONG_NAME.encode())
newline_name = in_both(b"two\nlines.png")
not_utf8_name = in_both(b"caf\xe9.png")


def byte_order_mark(captures):
    all_same(captures)
    config = captures / "compare.toml"
    config.write_bytes(b"\xef\xbb\xbf" + config.read_bytes())


def broken_sidecar(captures):
    all_same(captures)
    (captures / "candidate" / "profile.quorvex-meta.json").write_text("{broken", encoding="utf-8")


@pytest.mark.parametrize("change, code, verdicts, summary, details", [
    (candidate_deleted, 1, {"home.png": "pass", "profile.png": "pass", "settings.png": "missing capture"},
     "3 compared: 2 pass, 1 missing capture", {"settings.png": "the candidate folder does not"}),
    (symlinked_capture, 1, {"home.png": "error", "profile.png": "pass", "settings.png": "pass"},
     "3 compared: 2 pass, 1 error", {"home.png": "input corrupt: batch reads only regular files, never symlinks"}),
    (symlinked_baseline, 1, {"home.png": "error", "profile.png": "pass", "settings.png": "pass"},
     "3 compared: 2 pass, 1 error", {"home.png": "batch reads only regular files, never symlinks; baseline {captures}/"
                                                 "baseline/home.png cannot be read"}),
    (stray_files, 1, {".DS_Store": "error", "home.png": "pass", "notes.txt": "error", "profile.png": "pass",
                      "settings.png": "pass"},
     "5 compared: 3 pass, 2 error", {".DS_Store": "input unsupported: unrecognized image bytes",
                                     "notes.txt": "input unsupported: unrecognized image bytes"}),
    (long_name, 0, {"home.png": "pass", LONG_NAME: "pass", "profile.png": "pass", "settings.png": "pass"},
     "4 compared: 4 pass", {LONG_NAME: "mean 0.0000 against threshold 0.01"}),
    (newline_name, 0, {"home.png": "pass", "profile.png": "pass", "settings.png": "pass", "two\\nlines.png": "pass"},
     "4 compared: 4 pass", {}),
    (not_utf8_name, 1, {"caf\\xe9.png": "error", "home.png": "pass", "profile.png": "pass", "settings.png": "pass"},
     "4 compared: 3 pass, 1 error", {"caf\\xe9.png": "is not UTF-8, which quorvex cannot take; rename it"}),
    (byte_order_mark, 0, {"home.png": "pass", "profile.png": "pass", "settings.png": "pass"}, "3 compared: 3 pass", {}),
    # The sidecar's path as the example gave it, not relative to a folder inside OUT.
    (broken_sidecar, 1, {"home.png": "pass", "profile.png": "error", "settings.png": "pass"},
     "3 compared: 2 pass, 1 error", {"profile.png": "capture sidecar: {captures}/candidate/profile.quorvex-meta.json: "}),
])
def test_every_name_of_either_folder_has_its_line(tmp_path, change, code, verdicts, summary, details):
    examples = copy_examples(tmp_path, change)
    out = tmp_path / "out"
    got, lines, stderr = run_example(examples, out)
    assert (got, stderr) == (code, ""), lines
    found = parse(lines, out)
    assert {name: v for name, (v, _) in found.items()} == verdicts
    assert lines[-2] == summary
    for name, part in details.items():
        assert part.format(captures=examples / "captures") in found[name][1], found[name]
    assert "../" not in "\n".join(lines)


@pytest.mark.parametrize("change, code, verdicts, summary", [
    (all_same, 0, {"home.png": "pass", "profile.png": "pass", "settings.png": "pass"}, "3 compared: 3 pass"),
    (one_unreadable, 1, {"home.png": "pass", "profile.png": "error", "settings.png": "pass"},
     "3 compared: 2 pass, 1 error"),
    (baseline_missing, 1, {"home.png": "pass", "profile.png": "error", "settings.png": "pass"},
     "3 compared: 2 pass, 1 error"),
    (local_change, 0, {"home.png": "pass with local change", "profile.png": "pass", "settings.png": "pass"},
     "3 compared: 2 pass, 1 pass with local change"),
    # Without the candidate's metadata the pixels still decide pass or fail.
    (sidecar_missing, 0, {"home.png": "pass", "profile.png": "pass", "settings.png": "pass"}, "3 compared: 3 pass"),
])
def test_example_verdicts_and_exit_status(tmp_path, change, code, verdicts, summary):
    examples = copy_examples(tmp_path, change)
    out = tmp_path / "out"
    got, lines, stderr = run_example(examples, out)
    assert got == code, (lines, stderr)
    assert {name: v for name, (v, _) in parse(lines, out).items()} == verdicts
    assert lines[-2] == summary


def set_config(text):
    def change(captures):
        (captures / "compare.toml").write_text(text, encoding="utf-8")
    return change


def test_a_rerun_reports_the_captures_and_the_configuration_as_they_are_now(tmp_path):
    """Each run measures anew into OUT/run-N: a changed threshold and fixed captures show at once."""
    examples = copy_examples(tmp_path, lambda captures: None)
    captures, out = examples / "captures", tmp_path / "out"
    shipped = (captures / "compare.toml").read_text(encoding="utf-8")
    code, lines, _ = run_example(examples, out)
    assert (code, lines[-2]) == (1, "3 compared: 1 pass, 2 fail")

    set_config(shipped + "threshold = 0.05\n")(captures)
    code, lines, stderr = run_example(examples, out)
    found = parse(lines, out, run=2)
    assert {MEAN.match(detail)["threshold"] for _, detail in found.values()} == {"0.05"}, found
    assert (code, found["profile.png"][0]) == (0, "pass"), stderr

    set_config(shipped)(captures)
    all_same(captures)
    code, lines, stderr = run_example(examples, out)
    found = parse(lines, out, run=3)
    assert {MEAN.match(detail)["threshold"] for _, detail in found.values()} == {"0.01"}, found
    assert (code, lines[-2]) == (0, "3 compared: 3 pass"), stderr
    assert sorted(p.name for p in out.iterdir()) == ["run-1", "run-2", "run-3"]


def no_candidates(captures):
    shutil.rmtree(captures / "candidate")


def no_baselines(captures):
    shutil.rmtree(captures / "baseline")


def no_config(captures):
    (captures / "compare.toml").unlink()


def out_is_a_file(out):
    out.write_text("not a folder", encoding="utf-8")
    return out


def out_below_a_file(out):
    out.write_text("not a folder", encoding="utf-8")
    return out / "below"


def with_mask(text):
    def change(captures):
        all_same(captures)
        config = captures / "compare.toml"
        config.write_text(config.read_text(encoding="utf-8") + "[[mask]]\n" + text, encoding="utf-8")
    return change


@pytest.mark.parametrize("change, make_out, named, before_batch", [
    (set_config("intended_variables = [\n"), None, "captures/compare.toml is not valid TOML", True),
    (set_config("thresold = 0.05\n"), None, 'captures/compare.toml has an unknown key "thresold"', True),
    (no_config, None, "captures/compare.toml cannot be read", True),
    (no_baselines, None, "captures/baseline does not exist", True),
    (no_candidates, None, "captures/candidate does not exist", True),
    (all_same, out_is_a_file, "out is a file, not a folder", True),
    (all_same, out_below_a_file, "out/below cannot be made", True),
    # Refused by quorvex itself when the batch loads it: the same for every capture.
    (set_config("threshold = inf\n"), None, "captures/compare.toml: threshold must be finite", False),
    (set_config("perf_noise_k = 3.0\n"), None, "requires feature graphics (run configuration /", False),
    # A mask that cannot be used fails every capture the same way: the file and the mask are named.
    (with_mask('image = "nosuch.png"\n'), None,
     'captures/compare.toml has a mask that cannot be used ([[mask]] image = "nosuch.png"): reading mask image ', False),
    (with_mask('image = "compare.toml"\n'), None,
     'has a mask that cannot be used ([[mask]] image = "compare.toml"): failed to decode image ', False),
    (with_mask("rect = [0.0, 0.0, 1.0, 1.0]\n"), None,
     "has a mask that cannot be used ([[mask]] rect = [0.0, 0.0, 1.0, 1.0]): invalid configuration: every pixel is "
     "masked", False),
    # A key at the wrong level: where it belongs, from the configuration's own key tables.
    (set_config('tonemapper = "aces"\n'), None, 'unknown key "tonemapper"; it belongs in [hdr]', True),
    (set_config("mask_rect = [0.0, 0.0, 0.5, 0.5]\n"), None, 'unknown key "mask_rect"; did you mean rect in [[mask]]?',
     True),
])
def test_example_exits_2_when_nothing_can_be_compared(tmp_path, change, make_out, named, before_batch):
    """Folders, configuration or OUT it cannot use give no verdict: status 2 (not the 1 of a regression)
    and one line naming the file or folder."""
    examples = copy_examples(tmp_path, change)
    out = make_out(tmp_path / "out") if make_out else tmp_path / "out"
    got, lines, stderr = run_example(examples, out)
    assert (got, lines) == (2, []), stderr
    [line] = stderr.splitlines()
    assert line.startswith("compare_folders: ") and named in line, line
    assert str(examples / "captures") in line or str(tmp_path / "out") in line, line
    assert "could not be run" not in line, line
    assert (tmp_path / "out" / "run-1").exists() != before_batch


def test_an_output_folder_whose_name_is_not_utf8_is_named_and_nothing_is_made(tmp_path):
    out = os.fsdecode(os.fsencode(tmp_path) + b"/out\xff")
    got, lines, stderr = run_example(EXAMPLES, out)
    assert (got, lines) == (2, [])
    assert stderr == (f"compare_folders: the output folder {tmp_path}/out\\xff has a name that is not UTF-8, "
                      "which quorvex cannot take; name another folder\n")
    assert os.listdir(tmp_path) == []


def test_a_batch_that_fails_is_reported_with_its_output_folder(tmp_path, monkeypatch, capsys):
    example = load_example()

    def batch(*_args):
        raise example.native.AnalysisError("batch IO: Not a directory")

    monkeypatch.setattr(example.native, "batch", batch)
    assert example.cli(["compare_folders.py", str(tmp_path / "out")]) == 2
    printed = capsys.readouterr()
    assert printed.out == ""
    assert printed.err == (f"compare_folders: the batch into {tmp_path / 'out' / 'run-1'} failed: "
                           "batch IO: Not a directory; name another output folder\n")
    assert list((tmp_path / "out").iterdir()) == []  # no empty run folder left behind


def test_example_exits_2_when_quorvex_cannot_be_imported(tmp_path):
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    done = subprocess.run([sys.executable, "-S", str(EXAMPLES / "compare_folders.py"), str(tmp_path / "out")],
                          env=env, capture_output=True, text=True, timeout=60, check=False)
    assert (done.returncode, done.stdout) == (2, "")
    [line] = done.stderr.splitlines()
    assert line.startswith("compare_folders: quorvex cannot be imported ("), done.stderr
    assert not (tmp_path / "out").exists()


def load_example():
    if str(EXAMPLES) not in sys.path:  # where the example finds compare_support, as when it is run
        sys.path.insert(0, str(EXAMPLES))
    spec = importlib.util.spec_from_file_location("compare_folders", EXAMPLES / "compare_folders.py")
    example = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(example)
    return example


def listed_keys(example, folder, text):
    """The keys quorvex lists when the run configuration `text` has the unknown key `unknown_key`."""
    captures = folder / "captures"
    if not captures.exists():
        shutil.copytree(EXAMPLES / "captures", captures)
    (captures / "compare.toml").write_text(text, encoding="utf-8")
    options = {"sections": [{"command": "compare", "args": ["--config", str(captures / "compare.toml")]}],
               "concurrency": 1, "timeout_ms": 60000}
    out = folder / f"out-{len(list(folder.iterdir()))}"
    [row, *_] = example.native.batch(str(captures / "inputs.json"), str(out), json.dumps(options))
    error = row["sections"][0]["error"]
    listed = re.search(r"unknown field `unknown_key`, expected (?:one of )?(.*?) for key", error)
    assert listed, error
    return re.findall(r"`([^`]+)`", listed[1])


def test_the_examples_key_lists_are_the_run_configurations(tmp_path):
    """The keys the example accepts before the batch, and those of each table its hints name, are
    those quorvex lists for an unknown one."""
    example = load_example()
    assert set(listed_keys(example, tmp_path, "unknown_key = 0.05\n")) == example.support.CONFIG_KEYS
    for table, (header, keys) in example.support.CONFIG_TABLES.items():
        assert listed_keys(example, tmp_path, f"{header}\nunknown_key = 1\n") == keys.split(), table


def with_rules(text):
    """The shipped captures and configuration, with these [[mask]] or [[region]] rules added."""
    def change(captures):
        config = captures / "compare.toml"
        config.write_text(config.read_text(encoding="utf-8") + text, encoding="utf-8")
    return change


# The lower three quarters of profile.png hold all of its change.
MASK_PROFILE = '[[mask]]\nglob = "profile.png"\nrect = [0.0, 0.25, 1.0, 0.75]\n'
REGION_PROFILE = '[[region]]\nname = "top"\nglob = "profile.png"\nrect = [0.0, 0.0, 1.0, 0.5]\n'
UNMATCHED = "quorvex: warning: {} glob {} matches no image in this run\n"
SHIPPED = {"home.png": "pass", "profile.png": "fail", "settings.png": "fail"}
MASKED = dict(SHIPPED, **{"profile.png": "pass"})


@pytest.mark.parametrize("rules, verdicts, warned", [
    # Each capture is a compare run of its own: the runs of the other captures do not match the glob.
    (MASK_PROFILE, MASKED, ""),
    (REGION_PROFILE, SHIPPED, ""),
    (MASK_PROFILE + MASK_PROFILE, MASKED, ""),
    (MASK_PROFILE + REGION_PROFILE.replace("profile", "home"), MASKED, ""),
    ('[[mask]]\nglob = "nosuch*.png"\nrect = [0.0, 0.0, 0.5, 0.5]\n', SHIPPED, UNMATCHED.format("mask", '"nosuch*.png"')),
    (REGION_PROFILE.replace("profile.png", "Nosuch.png") * 2, SHIPPED, UNMATCHED.format("region", '"Nosuch.png"')),
    (MASK_PROFILE + '[[region]]\nname = "r"\nglob = "*.jpg"\nrect = [0.0, 0.0, 0.5, 0.5]\n', MASKED,
     UNMATCHED.format("region", '"*.jpg"')),
])
def test_a_glob_is_warned_of_only_when_no_capture_of_the_run_matches_it(tmp_path, rules, verdicts, warned):
    examples = copy_examples(tmp_path, with_rules(rules))
    out = tmp_path / "out"
    code, lines, stderr = run_example(examples, out)
    assert (code, stderr) == (1, warned), lines
    assert {name: verdict for name, (verdict, _) in parse(lines, out).items()} == verdicts

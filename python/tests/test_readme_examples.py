"""The README's examples run as written, in order, and print what it says.

How README.md is read (test_every_readme_block_runs_as_written):

- A code block is fenced (three backticks and an info string) or indented by
  four spaces after a blank line. The paragraph right before a block
  introduces it.
- A block introduced by a paragraph ending in "prints:" is the stated output
  of the block that ran before it: compared line by line with what that block
  printed, "…" standing for any text within a line.
- A `python` block runs in one interpreter session shared by all the Python
  blocks, in the directory the shell is in.
- An `sh` block, or a block without an info string (the README's indented
  command lines), runs with bash in the directory the previous shell block
  ended in, at first the root of the copy. It exits 0, or with the status N
  that the paragraph after it (after its stated output, when it has one)
  gives as "exits N".
- A `json`, `toml` or `text` block shows a file when its paragraph ends in a
  backticked path and a colon: that file must hold the block (JSON: the same
  value; otherwise the block's text verbatim). Other such blocks are only read.
- A shell block holding an install or build command (bash scripts/...,
  pip install, apt-get install, python3 -m venv) is not run here: those are
  the setup's own and CI runs them; the output stated for it is not checked
  here either (test_example.py checks the lines of the example the quick start
  runs).

Everything runs in a copy of examples/ as a fresh clone has it, beside a
.venv/bin/python that is this interpreter with the built package on its path.

The other tests check the local-change claims on the shipped screen pair,
including what the README leaves implied (the clock alone fails without the
mask).
"""
import contextlib
import io
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

import quorvex
from quorvex import _native

ROOT = pathlib.Path(__file__).resolve().parents[2]
README = ROOT / "README.md"
EXAMPLES = ROOT / "examples"
PACKAGE = pathlib.Path(quorvex.__file__).resolve().parents[1]

# Outputs of the examples (ignored by git): a fresh clone has none of them.
OUTPUTS = shutil.ignore_patterns("__pycache__", "out", "out-*", "frames", "recording.mp4", "quorvex-example-out")
SETUP = re.compile(r"\bbash\s+scripts/|\bapt(-get)?\s+install\b|\bpip3?\s+install\b|-m\s+venv\b")
EXITS = re.compile(r"\bexits (\d+)\b")
FENCE = re.compile(r"^```(\S*)\s*$")
SHOWN_FILE = re.compile(r"`([^`\s]+)`:$")
RUN_KINDS = {"python", "sh", "bash", ""}
SHOWN_KINDS = {"json", "toml", "text"}


def readme_blocks(text):
    """[(info, intro paragraph, code, paragraph after)] of every code block, in order."""
    blocks, paragraph, after_blank = [], [], True
    after = None  # the paragraph after the last block, while it is read
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        line = lines[i]
        fence = FENCE.match(line)
        indented = line.startswith("    ") and after_blank and not is_list(paragraph)
        if fence or indented:
            if fence:
                end = next(j for j in range(i + 1, len(lines)) if lines[j].startswith("```"))
                info, code, i = fence[1], lines[i + 1:end], end + 1
            else:
                end = i
                while end < len(lines) and (lines[end].startswith("    ") or not lines[end].strip()):
                    end += 1
                while not lines[end - 1].strip():
                    end -= 1
                info, code, i = "", [l[4:] for l in lines[i:end]], end
            after = []
            blocks.append([info, " ".join(paragraph), "\n".join(code) + "\n", after])
            paragraph, after_blank = [], True
            continue
        if not line.strip():
            after_blank = True
        else:
            paragraph = [*paragraph, line.strip()] if not after_blank else [line.strip()]
            if after is not None and after and after_blank:
                after = None
            if after is not None:
                after.append(line.strip())
            after_blank = False
        i += 1
    return [(info, intro, code, " ".join(rest)) for info, intro, code, rest in blocks]


def is_list(paragraph):
    return bool(paragraph) and paragraph[0].startswith(("- ", "* "))


def matches(stated, printed):
    """The printed text equals the stated one, "…" matching any text within a line."""
    pattern = "^" + ".*".join(re.escape(part) for part in stated.rstrip("\n").split("…")) + "$"
    return re.match(pattern.replace(r"\n", "\n"), printed.rstrip("\n"), re.MULTILINE | re.DOTALL) is not None \
        and stated.count("\n") == printed.rstrip("\n").count("\n") + 1


def copy_of_checkout(tmp_path):
    root = tmp_path / "checkout"
    shutil.copytree(EXAMPLES, root / "examples", ignore=OUTPUTS)
    python = root / ".venv" / "bin" / "python"
    python.parent.mkdir(parents=True)
    path = os.pathsep.join(filter(None, [str(PACKAGE), os.environ.get("PYTHONPATH")]))
    python.write_text(f'#!/bin/sh\nPYTHONPATH="{path}" exec "{sys.executable}" "$@"\n', encoding="utf-8")
    python.chmod(0o755)
    return root


def run_shell(code, cwd):
    """(exit status, stdout, directory the block ended in) of a shell block run with bash."""
    marker = "\x1fcwd="
    script = f'{code}\nstatus=$?\nprintf "{marker}%s" "$PWD"\nexit $status\n'
    done = subprocess.run(["bash", "-c", script], cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=300, check=False)
    printed, found, where = done.stdout.rpartition(marker)
    assert found, (code, done.stdout, done.stderr)
    return done.returncode, printed, pathlib.Path(where)


def stated_output(intro):
    return intro.rstrip().endswith("prints:")


def run_python(code, namespace, cwd, monkeypatch):
    monkeypatch.chdir(cwd)
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        exec(compile(code, str(README), "exec"), namespace)  # noqa: S102 - the README's own example
    return printed.getvalue()


def check_shown_file(name, info, code, roots):
    found = [root / name for root in roots if (root / name).is_file()]
    assert found, f"README shows {name}, which is not in the checkout"
    held = found[0].read_text(encoding="utf-8")
    if info == "json":
        assert json.loads(code) == json.loads(held), name
    else:
        assert code in held, (name, code, held)


def test_every_readme_block_runs_as_written(tmp_path, monkeypatch):
    if shutil.which("ffmpeg") is None or shutil.which("ffprobe") is None:
        pytest.skip("the video example needs ffmpeg and ffprobe on PATH")
    root = copy_of_checkout(tmp_path)
    shell_cwd, namespace = root, {"__name__": "__readme__"}
    printed = None  # what the last block that ran printed; None after a block not run here
    ran, checked = {"python": 0, "sh": 0}, 0
    blocks = readme_blocks(README.read_text(encoding="utf-8"))
    for k, (info, intro, code, after) in enumerate(blocks):
        if stated_output(intro):
            if printed is not None:
                assert matches(code, printed), f"README states:\n{code}\nbut the example printed:\n{printed}"
                checked += 1
            printed = None
        elif info == "python":
            printed = run_python(code, namespace, shell_cwd, monkeypatch)
            ran["python"] += 1
        elif info in ("sh", "bash", ""):
            if SETUP.search(code):
                printed = None
                continue
            status, printed, shell_cwd = run_shell(code, shell_cwd)
            told = blocks[k + 1][3] if k + 1 < len(blocks) and stated_output(blocks[k + 1][1]) else after
            said = EXITS.search(told)
            assert status == (int(said[1]) if said else 0), (code, status, printed)
            ran["sh"] += 1
        else:
            assert info in SHOWN_KINDS, f"README block of unknown kind {info!r}: {code}"
            shown = SHOWN_FILE.search(intro.rstrip())
            if shown:
                check_shown_file(shown[1], info, code, [shell_cwd, root, ROOT])
            printed = None
    # The walk saw the README's examples (a reading fault would pass vacuously).
    assert ran["python"] >= 5 and ran["sh"] >= 1 and checked >= 5, (ran, checked)


@pytest.mark.parametrize("stated, printed, same", [
    ("a\nb\n", "a\nb\n", True),
    ("a\nb\n", "a\nc\n", False),
    ("a\n", "a\nb\n", False),
    ("page: /…/out/index.html\n", "page: /tmp/x/out/index.html\n", True),
    ("page: /…/out/index.html\nnext\n", "page: /tmp\nx/out/index.html\nnext\n", False),
])
def test_stated_output_rule(stated, printed, same):
    assert matches(stated, printed) is same


def test_readme_reading_rule():
    text = ("Intro.\n\n    bash scripts/quickstart.sh out\n\nIt prints:\n\n    line\n\nand exits 1.\n\nMore.\n\n"
            "`f.json`:\n\n```json\n{}\n```\n\n- a list\n  continued\n\n    still the list\n\n"
            "```python\nprint(1)\n```\n")
    assert readme_blocks(text) == [
        ("", "Intro.", "bash scripts/quickstart.sh out\n", "It prints:"),
        ("", "It prints:", "line\n", "and exits 1."),
        ("json", "`f.json`:", "{}\n", "- a list continued"),
        ("python", "still the list", "print(1)\n", ""),
    ]
    for setup in ("bash scripts/test.sh", ".venv/bin/pip install .", "sudo apt-get install -y g++",
                  "python3 -m venv .venv\n.venv/bin/pip install ."):
        assert SETUP.search(setup), setup
    for pasted in ("cd examples", "../.venv/bin/python", ".venv/bin/python examples/compare_folders.py out"):
        assert not SETUP.search(pasted), pasted


@pytest.fixture(scope="module")
def screens(tmp_path_factory):
    root = tmp_path_factory.mktemp("readme") / "screens"
    shutil.copytree(EXAMPLES / "screens", root)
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

"""The layering check: the repository passes, and a fake tree with a bad
include fails naming the file, the include and the two layers."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "check_layers.py"

TABLE = """\
[core/src]
error       foundation
json        records
image       images
report      measurements
report/enums records   # plain enumerations, below the report
run         drivers
a           analyses
b           analyses
[python/src]
lib         binding
"""


def run_check(root, *extra):
    return subprocess.run([sys.executable, str(SCRIPT), str(root), *extra],
                          capture_output=True, text=True)


def make_tree(tmp_path, files, table=TABLE):
    for rel, text in files.items():
        p = tmp_path / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(text)
    (tmp_path / "scripts").mkdir(exist_ok=True)
    (tmp_path / "scripts" / "layers.txt").write_text(table)
    return tmp_path


GOOD = {
    "core/src/error.hpp": "#pragma once\n",
    "core/src/json.hpp": '#include "error.hpp"\n',
    "core/src/image/image.hpp": '#include "json.hpp"\n#include <vector>\n',
    "core/src/image/png.cpp": '#include "image/image.hpp"\n#include "error.hpp"\n',
    "core/src/report/report.hpp": '#include "image/image.hpp"\n#include "report/enums.hpp"\n',
    "core/src/report/enums.hpp": '#include "json.hpp"\n',
    "core/src/run/run.cpp": '#include "report/report.hpp"\n#include "../error.hpp"\n',
    "python/src/lib.cpp": '#include "run/run.hpp"\n#include <Python.h>\n',
    "core/src/run/run.hpp": "#pragma once\n",
}


def test_repository_passes():
    r = run_check(ROOT)
    assert r.returncode == 0, r.stderr


def test_good_tree_passes(tmp_path):
    r = run_check(make_tree(tmp_path, GOOD))
    assert r.returncode == 0, r.stderr


@pytest.mark.parametrize("rel, include, expected", [
    # a lower layer reaching up
    ("core/src/json.hpp", "run/run.hpp",
     'core/src/json.hpp:2: #include "run/run.hpp" goes up: json (records) includes run (drivers)'),
    # a file of a lower entry inside a higher module's folder
    ("core/src/report/enums.hpp", "report/report.hpp",
     'core/src/report/enums.hpp:2: #include "report/report.hpp" goes up: '
     "report/enums (records) includes report (measurements)"),
    # a relative include resolves like the compiler does
    ("core/src/image/png.cpp", "../report/report.hpp",
     'core/src/image/png.cpp:3: #include "../report/report.hpp" goes up: '
     "image (images) includes report (measurements)"),
    # the core reaching into the binding
    ("core/src/run/run.cpp", "../../python/src/lib.cpp",
     "goes up: run (drivers) includes python/src:lib (binding)"),
])
def test_upward_include_fails(tmp_path, rel, include, expected):
    files = dict(GOOD)
    files[rel] = files[rel] + f'#include "{include}"\n'
    r = run_check(make_tree(tmp_path, files))
    assert r.returncode == 1
    assert expected in r.stderr


def test_mutual_include_fails(tmp_path):
    files = dict(GOOD)
    files["core/src/a.hpp"] = '#include "b.hpp"\n'
    files["core/src/b.cpp"] = '#include "json.hpp"\n#include "a.hpp"\n'
    files["core/src/b.hpp"] = "#pragma once\n"
    r = run_check(make_tree(tmp_path, files))
    assert r.returncode == 1
    assert ('core/src/a.hpp:1: #include "b.hpp" and core/src/b.cpp:2: #include "a.hpp": '
            "modules include each other: a (analyses) and b (analyses)") in r.stderr


def test_allow_admits_one_edge(tmp_path):
    files = dict(GOOD)
    files["core/src/json.hpp"] += '#include "run/run.hpp"\n'
    table = TABLE.replace("[python/src]", "allow json -> run   # why\n[python/src]")
    r = run_check(make_tree(tmp_path, files, table))
    assert r.returncode == 0, r.stderr


@pytest.mark.parametrize("rel, fails", [
    ("core/src/image/png.cpp", True),   # any other module
    ("python/src/lib.cpp", False),      # the rule is the core's
    ("core/src/error.hpp", False),      # the module the rule names
])
def test_library_only_in_its_module(tmp_path, rel, fails):
    files = dict(GOOD)
    files[rel] = files[rel] + "#include <tbb/parallel_for.h>\n"
    table = TABLE.replace("[python/src]", "library tbb/ only error\n[python/src]")
    r = run_check(make_tree(tmp_path, files, table))
    assert r.returncode == (1 if fails else 0), r.stderr
    if fails:
        line = files[rel].count("\n")
        assert f"{rel}:{line}: #include <tbb/parallel_for.h>: only error uses <tbb/...>" in r.stderr


def test_file_without_layer_fails(tmp_path):
    files = dict(GOOD)
    files["core/src/stray.cpp"] = '#include "error.hpp"\n'
    r = run_check(make_tree(tmp_path, files))
    assert r.returncode == 1
    assert "core/src/stray.cpp: no layer for this file" in r.stderr


@pytest.mark.parametrize("table, message", [
    ("error foundation\n", "entry before any [core/src] or [python/src] section"),
    ("[core/src]\nerror basement\n", "unknown layer `basement`"),
    ("[core/src]\nerror foundation\nerror records\n", "`error` listed twice"),
    ("[elsewhere]\n", "unknown section [elsewhere]"),
    ("[core/src]\nlibrary tbb/ threads\n", "expected `library <header-prefix> only <module>`"),
])
def test_bad_table_is_refused(tmp_path, table, message):
    r = run_check(make_tree(tmp_path, GOOD, table))
    assert r.returncode == 2
    assert message in r.stderr

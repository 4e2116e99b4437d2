"""Runs the Node test suite of the report page scripts (pure logic)."""
import pathlib
import shutil
import subprocess

import pytest

HERE = pathlib.Path(__file__).resolve().parent


def test_page_script_logic():
    node = shutil.which("node")
    if node is None:
        pytest.skip("node is not installed")
    suite = HERE / "js" / "page_scripts.test.mjs"
    done = subprocess.run([node, "--test", str(suite)], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr

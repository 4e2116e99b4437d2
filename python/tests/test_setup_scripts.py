"""The setup scripts' failures: whatever step fails, one line on stderr names it
and says what to do, and the status is 2, never the example's 0 or 1."""
import os
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
# What the quick start installs (install-deps.sh --run).
RUN_PACKAGES = ["g++", "cmake", "ninja-build", "pkg-config", "libpng-dev", "libjpeg62-turbo-dev", "libturbojpeg0-dev",
                "libopenexr-dev", "libtomlplusplus-dev", "libssl-dev", "libpugixml-dev", "libtbb-dev", "libfmt-dev",
                "python3-venv", "python3-dev"]


def checkout_copy(tmp_path):
    """The scripts and pyproject.toml in a folder of their own: no .venv/ yet, nothing built."""
    root = tmp_path / "project"
    shutil.copytree(ROOT / "scripts", root / "scripts")
    shutil.copy(ROOT / "pyproject.toml", root)
    return root


def run(root, args, **env):
    done = subprocess.run(["bash", *args], cwd=root, env=dict(os.environ, **env), capture_output=True, text=True,
                          timeout=120, check=False)
    return done.returncode, done.stderr.splitlines()


def run_packages_installed():
    """True when install-deps.sh --run would install nothing from apt (or this is no Debian system)."""
    if shutil.which("dpkg-query") is None:
        return True
    done = subprocess.run(["dpkg-query", "-W", "-f=${Package} ${db:Status-Abbrev}\n", *RUN_PACKAGES],
                          capture_output=True, text=True, check=False)
    return sum(line.split()[1:] == ["ii"] for line in done.stdout.splitlines()) == len(RUN_PACKAGES)


@pytest.mark.parametrize("args, env, prefix, hint", [
    (["scripts/install-deps.sh", "--bogus"], {},
     "install-deps: failed while reading the arguments", "usage: bash scripts/install-deps.sh [--python|--run]"),
    (["scripts/install-deps.sh", "--python"], {"PYTHON": "/nonexistent/python3"},
     "install-deps: failed while making the Python environment .venv/", "name another interpreter in PYTHON"),
    (["scripts/test.sh"], {"QUORVEX_SKIP_DEPS": "1"},
     "test.sh: failed while looking for .venv/", "run bash scripts/install-deps.sh"),
    # The fresh system's script stops before it needs root or makes anything.
    (["scripts/fresh-debian.sh"], {},
     "fresh-debian: failed while reading the arguments", "usage: bash scripts/fresh-debian.sh [--] COMMAND [ARG...]"),
    (["scripts/fresh-debian.sh", "--keep", "true"], {},
     "fresh-debian: failed while reading the arguments", "usage: bash scripts/fresh-debian.sh [--] COMMAND [ARG...]"),
    (["scripts/fresh-debian.sh", "--", "true"], {"GIT_DIR": "/nonexistent"},
     "fresh-debian: failed while finding the committed HEAD", "a git checkout of the project holding at least one commit"),
])
def test_a_failed_step_is_named_in_one_line_with_status_2(tmp_path, args, env, prefix, hint):
    root = checkout_copy(tmp_path)
    code, lines = run(root, args, **env)
    assert code == 2, lines
    assert lines[-1].startswith(prefix) and lines[-1].endswith(hint), lines
    assert sum(line.startswith(("install-deps:", "test.sh:", "quickstart:", "fresh-debian:")) for line in lines) == 1, lines


@pytest.mark.skipif(not run_packages_installed(), reason="the quick start would install Debian packages first")
def test_the_quick_start_reports_a_failure_of_its_installer_once(tmp_path):
    root = checkout_copy(tmp_path)
    code, lines = run(root, ["scripts/quickstart.sh", "out"], PYTHON="/nonexistent/python3")
    assert code == 2, lines
    assert lines[-1].startswith("install-deps: failed while making the Python environment .venv/"), lines
    assert not any(line.startswith("quickstart:") for line in lines), lines
    assert not (root / "out").exists() and not (root / "build-quick").exists()

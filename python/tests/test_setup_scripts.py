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


def fake_commands(tmp_path, **commands):
    """A folder of stand-in commands (shell scripts) to put first on PATH."""
    folder = tmp_path / "fake-bin"
    folder.mkdir()
    for name, body in commands.items():
        script = folder / name.replace("_", "-")
        script.write_text("#!/bin/sh\n" + body, encoding="utf-8")
        script.chmod(0o755)
    return {"PATH": f"{folder}{os.pathsep}{os.environ['PATH']}", "TMPDIR": str(tmp_path)}


# Nothing of the quick start's packages is installed; apt-get answers as Debian 12's does.
NOTHING_INSTALLED = {"dpkg_query": "exit 1\n", "id": 'echo "${FAKE_UID:-0}"\n'}
FETCH_FAILED = ("echo 'Err:1 http://deb.invalid.example/debian bookworm InRelease'\n"
                "echo \"  Could not resolve 'deb.invalid.example'\"\n"
                "echo \"{0}: Failed to fetch http://deb.invalid.example/debian/dists/bookworm/InRelease  "
                "Could not resolve 'deb.invalid.example'\"\n"
                "echo '{0}: Some index files failed to download. They have been ignored, or old ones used instead.'\n")
APT_GET = 'case "$1" in update) {update} ;; install) {install} ;; esac\n'
UNLOCATABLE = "echo 'E: Unable to locate package libfmt-dev'; exit 100"


@pytest.mark.parametrize("commands, uid, says", [
    # apt 2.6 told to fail on a source it cannot fetch, and an apt that exits 0 all the same.
    ({"apt_get": APT_GET.format(update=FETCH_FAILED.format("E") + "exit 100", install="exit 1")}, "0",
     "an apt source failed: could not fetch http://deb.invalid.example/debian/dists/bookworm/InRelease "
     "(Could not resolve 'deb.invalid.example'); fix or remove that source in /etc/apt/sources.list"),
    ({"apt_get": APT_GET.format(update=FETCH_FAILED.format("W") + "exit 0", install="exit 1")}, "0",
     "an apt source failed: could not fetch http://deb.invalid.example/debian/dists/bookworm/InRelease"),
    ({"apt_get": APT_GET.format(update="exit 0", install=UNLOCATABLE)}, "0",
     "apt-get cannot install g++ cmake"),
    # A user sudo refuses, whatever the password; one it would let in, with no terminal to ask on.
    ({"sudo": 'case "$*" in "-n true") echo "sudo: a password is required" >&2; exit 1 ;; '
              '"-v") echo "Sorry, user bob may not run sudo on vm." >&2; exit 1 ;; esac; exit 99\n'}, "1000",
     "failed while getting root for apt-get (sudo) (status 1): your user may not use sudo here "
     "(sudo said: Sorry, user bob may not run sudo on vm.); run it as root"),
    ({"sudo": 'case "$*" in "-n true") echo "sudo: a password is required" >&2; exit 1 ;; '
              '"-v") echo "sudo: a terminal is required to read the password; either use the -S option" >&2; '
              'echo "sudo: a password is required" >&2; exit 1 ;; esac; exit 99\n'}, "1000",
     "sudo needs your password and there is no terminal to ask for it; run it in a terminal, or as root"),
])
def test_a_failed_apt_or_sudo_step_names_its_cause(tmp_path, commands, uid, says):
    root = checkout_copy(tmp_path)
    env = fake_commands(tmp_path, **NOTHING_INSTALLED, **commands)
    code, lines = run(root, ["scripts/install-deps.sh", "--run"], FAKE_UID=uid, **env)
    assert code == 2, lines
    assert lines[-1].startswith("install-deps: failed while ") and says in lines[-1], lines
    assert not any("?" in line or "network" in line and "fix or remove" not in line for line in lines), lines
    assert sum(line.startswith("install-deps:") for line in lines) == 1, lines
    assert not (root / ".venv").exists()


@pytest.mark.parametrize("script", ["install-deps.sh", "quickstart.sh"])
def test_an_interrupt_is_reported_as_one_and_ends_with_status_130(tmp_path, script):
    """Ctrl-C reaches the whole process group: here apt-get sends it, as the terminal would."""
    root = checkout_copy(tmp_path)
    env = fake_commands(tmp_path, **NOTHING_INSTALLED, apt_get="kill -INT 0\nexit 1\n")
    # With the default action for SIGINT, as under a terminal: a shell finds it ignored when pytest itself was
    # started in the background of a script, and may then neither trap nor reset it.
    done = subprocess.run(["env", "--default-signal=INT", "bash", f"scripts/{script}",
                           "--run" if script == "install-deps.sh" else "out"],
                          cwd=root, env=dict(os.environ, **env), capture_output=True, text=True, timeout=120,
                          check=False, start_new_session=True)
    lines = done.stderr.splitlines()
    assert done.returncode == 130, lines
    assert lines == ["install-deps: interrupted while updating the package lists (apt-get update); "
                     "run it again to go on"], lines

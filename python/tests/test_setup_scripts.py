"""The setup scripts' failures: whatever step fails, one line on stderr names it
and says what to do, and the status is 2, never the example's 0 or 1."""
import glob
import os
import pathlib
import queue
import shutil
import signal
import subprocess
import sys
import threading

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
# What the quick start installs (install-deps.sh --run).
RUN_PACKAGES = ["g++", "cmake", "ninja-build", "pkg-config", "libpng-dev", "libjpeg62-turbo-dev", "libturbojpeg0-dev",
                "libopenexr-dev", "libtomlplusplus-dev", "libssl-dev", "libpugixml-dev", "libfmt-dev",
                "python3-venv", "python3-dev"]


def checkout_copy(tmp_path):
    """The scripts and pyproject.toml in a folder of their own: no .venv/ yet, nothing built."""
    root = tmp_path / "project"
    shutil.copytree(ROOT / "scripts", root / "scripts")
    shutil.copy(ROOT / "pyproject.toml", root)
    return root


def run(root, args, **env):
    """Runs a script of the copy, with no terminal; its logs go next to the copy."""
    env = {"TMPDIR": str(root.parent), **env}
    done = subprocess.run(["bash", *args], cwd=root, env=dict(os.environ, **env), capture_output=True, text=True,
                          timeout=120, check=False, stdin=subprocess.DEVNULL, start_new_session=True)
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
    assert logs_not_named(tmp_path, lines[-1]) == []


def logs_not_named(folder, line):
    """The setup's logs in the temporary folder that the last line does not name."""
    return [log for log in folder.glob("quorvex-*.log") if str(log) not in line]


@pytest.mark.skipif(not run_packages_installed(), reason="the quick start would install Debian packages first")
def test_the_quick_start_reports_a_failure_of_its_installer_once(tmp_path):
    root = checkout_copy(tmp_path)
    code, lines = run(root, ["scripts/quickstart.sh", "out"], PYTHON="/nonexistent/python3")
    assert code == 2, lines
    assert lines[-1].startswith("install-deps: failed while making the Python environment .venv/"), lines
    assert not any(line.startswith("quickstart:") for line in lines), lines
    assert not (root / "out").exists() and not (root / "build-quick").exists()


# Each makes a temporary file as a test would, and one in pytest's folder when it is given one.
LEAVES_A_TEMPORARY_FILE = 'mktemp >/dev/null\nfor arg; do case $arg in --basetemp=*) mkdir -p "${arg#*=}/t0" ;; esac; done\n'


@pytest.mark.parametrize("fails", [None, "ctest"])
def test_the_test_command_leaves_nothing_in_the_temporary_folder(tmp_path, fails):
    root = checkout_copy(tmp_path)
    env = fake_commands(tmp_path, cmake=LEAVES_A_TEMPORARY_FILE,
                        ctest=LEAVES_A_TEMPORARY_FILE + ("exit 8\n" if fails == "ctest" else ""))
    (root / ".venv" / "bin").mkdir(parents=True)
    (root / ".venv" / "bin" / "python").write_text("#!/bin/sh\n" + LEAVES_A_TEMPORARY_FILE, encoding="utf-8")
    (root / ".venv" / "bin" / "python").chmod(0o755)
    outside = tmp_path / "tmp"
    outside.mkdir()
    code, lines = run(root, ["scripts/test.sh"], QUORVEX_SKIP_DEPS="1", **dict(env, TMPDIR=str(outside)))
    assert list(outside.iterdir()) == []
    if fails:
        assert code == 2 and lines[-1].startswith("test.sh: failed while running the C++ suite (ctest)"), lines
        assert list((root / "build" / "tmp").iterdir())  # kept below the build folder, to look into
    else:
        assert (code, lines) == (0, [])
        assert not (root / "build" / "tmp").exists()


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
    assert logs_not_named(tmp_path, lines[-1]) == []


ADMIN = "have an administrator run: {}apt-get update && apt-get install --no-install-recommends g++ cmake ninja-build"
# sudo as each setup answers it; every call is logged. -l CMD answers whether CMD is allowed, as sudo -n -l does.
SUDO_SETUP = """#!/bin/sh
echo "$*" >>"$FAKE_SUDO_CALLS"
[ "$1" != -n ] || shift
case "$1" in
  -l) shift
      case "$*" in $FAKE_ALLOWED) echo "/usr/bin/$1"; exit 0 ;; esac
      [ -z "$FAKE_LIST_SAYS" ] || printf '%s\\n' "$FAKE_LIST_SAYS" >&2
      exit 1 ;;
  -v) echo "sudo: a terminal is required to read the password; either use the -S option" >&2
      echo "sudo: a password is required" >&2; exit 1 ;;
esac
exit 99
"""


@pytest.mark.parametrize("allowed, list_says, journal, says", [
    # No rights at all: sudo says so at once.
    ("none", "Sorry, user bob may not run sudo on vm.", False,
     "your user may not use sudo here (sudo said: Sorry, user bob may not run sudo on vm.); run it as root, or "
     + ADMIN.format("")),
    # Only other commands (NOPASSWD: /usr/bin/true): sudo -l answers no for each of ours, with no password.
    ("env LC_ALL=C true", "", False,
     "sudo does not let your user run apt-get update -q -o APT::Update::Error-Mode=any as root (sudo -l says no); "
     "run it as root, or " + ADMIN.format("")),
    ("*apt-get update*", "", False, "sudo does not let your user run apt-get install --assume-no "),
    ("*apt-get*", "", True, "sudo does not let your user run dpkg --configure -a as root (sudo -l says no); "
                            "run it as root, or " + ADMIN.format("dpkg --configure -a && ")),
    # Allowed with a password, and no terminal to ask for it on.
    ("none", "sudo: a password is required", False,
     "sudo needs your password and there is no terminal to ask for it; run it in a terminal, or as root"),
])
def test_sudo_is_asked_before_any_command_and_a_refusal_says_what_to_do(tmp_path, allowed, list_says, journal, says):
    root = checkout_copy(tmp_path)
    env = fake_commands(tmp_path, **NOTHING_INSTALLED, sudo=SUDO_SETUP)
    calls = tmp_path / "sudo-calls"
    if journal:
        (tmp_path / "dpkg" / "updates").mkdir(parents=True)
        (tmp_path / "dpkg" / "updates" / "0001").touch()
    code, lines = run(root, ["scripts/install-deps.sh", "--run"], FAKE_UID="1000", FAKE_ALLOWED=allowed,
                      FAKE_LIST_SAYS=list_says, FAKE_SUDO_CALLS=str(calls), DPKG_ADMINDIR=str(tmp_path / "dpkg"),
                      **env)
    assert code == 2, lines
    [line] = lines
    assert line.startswith("install-deps: failed while getting root for apt-get (sudo) (status 1): ") and says in line
    # Nothing ran as root, no password was asked for: only questions, without a password.
    asked = calls.read_text(encoding="utf-8").splitlines()
    assert asked and all(call.startswith("-n -l env LC_ALL=C ") for call in asked), asked
    assert not list(tmp_path.glob("quorvex-*.log"))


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


# The quick start against stand-ins for apt-get, dpkg, the interpreters and the build, all keeping their state
# in FAKE_STATE. A stand-in named in FAKE_STATE/stop-at stops there: it says so through the FIFO FAKE_READY
# and waits for the signal the test sends to the process group, then reacts as the real tool does. The build
# stand-in, given FAKE_GO, waits on the FIFO FAKE_GO.N after the Nth line it prints.
EXAMPLE_LINES = ["home.png: pass (mean 0.0000 against threshold 0.01)", "  review page: /x/home/index.html",
                 "profile.png: fail (mean 0.0187 against threshold 0.01)", "  review page: /x/profile/index.html",
                 "settings.png: fail (mean 0.0436 against threshold 0.01)", "  review page: /x/settings/index.html",
                 "3 compared: 1 pass, 2 fail", "receipts of this run: /x/index.html (the verdicts are on the review pages above)"]
STAND_IN_COMMON = r'''
log_call() { echo "$*" >>"$FAKE_STATE/calls"; }
# Stops here when the test asked for it: the waiter tells the test once it waits for the signal.
stop_at() {
  [ "$(cat "$FAKE_STATE/stop-at" 2>/dev/null)" = "$1" ] || return 0
  rm -f "$FAKE_STATE/stop-at"
  "$FAKE_PYTHON" "$FAKE_STATE/waiter.py" "$1"
}
'''
STAND_INS = {
    "id": 'echo "${FAKE_UID:-0}"\n',
    "dpkg_query": ('[ -e "$FAKE_STATE/installed" ] || exit 1\n'
                   'for p; do case $p in -*) ;; *) echo "$p ii " ;; esac; done\n'),
    "dpkg": STAND_IN_COMMON + 'log_call dpkg "$@"\nrm -f "$DPKG_ADMINDIR"/updates/*\n',
    "apt_get": STAND_IN_COMMON + r'''
log_call apt-get "$@"
case "$*" in
  update*) stop_at update ;;
  *--assume-no*)
    echo "0 upgraded, 121 newly installed, 0 to remove and 0 not upgraded."
    echo "Need to get 117 MB of archives."
    echo "After this operation, 455 MB of additional disk space will be used."
    echo "Abort."
    exit 1 ;;
  install*)
    # dpkg's journal holds what it was doing; apt-get outlives dpkg killed by SIGINT and says so.
    : >"$DPKG_ADMINDIR/updates/0001"
    trap 'echo "E: Sub-process /usr/bin/dpkg received signal 2."; exit 100' INT
    stop_at install
    rm -f "$DPKG_ADMINDIR/updates/0001"
    : >"$FAKE_STATE/installed" ;;
esac
''',
    # The interpreter that makes .venv/: the environment's python is the stand-in below.
    "python3": STAND_IN_COMMON + r'''
[ "$1 $2" = "-m venv" ] || exit 99
log_call venv
mkdir -p "$3/bin"
cp "$FAKE_STATE/venv-python" "$3/bin/python"
stop_at venv
mkdir -p "$3/lib/python3.11/site-packages/pip-23.2.1.dist-info"
: >"$3/lib/python3.11/site-packages/pip-23.2.1.dist-info/RECORD"
''',
}
# Dies of SIGINT, which it can only have once it has said that it waits.
WAITER = """import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_DFL)
with open(os.environ["FAKE_READY"], "w") as ready:
    ready.write(sys.argv[1] + "\\n")
while True:
    signal.pause()
"""
VENV_PYTHON = STAND_IN_COMMON + r'''
case "$1" in
  -c) exit 0 ;;
  -) cat >/dev/null; [ -e "$FAKE_STATE/numpy" ] || echo "numpy>=1.24" ;;
  -m)
    case "$*" in
      *"install --quiet"*)
        log_call pip "$@"
        trap 'echo "ERROR: Operation cancelled by user"; exit 1' INT
        stop_at pip
        : >"$FAKE_STATE/numpy" ;;
      *)
        log_call build
        # A FIFO for each line: one the test may still hold open is never read again.
        n=0
        say() { echo "$1"; n=$((n + 1)); [ -z "$FAKE_GO" ] || read -r _ <"$FAKE_GO.$n"; }
        echo "Processing $PWD"
        say "*** Configuring CMake..."
        echo "-- The CXX compiler identification is GNU 12.2.0"
        trap 'echo "ninja: build stopped: interrupted by user."; echo "ERROR: Operation cancelled by user"; exit 1' INT
        for i in 1 2 3 4 5 6 7 8 9 10; do
          say "[$i/10] Building CXX object core/CMakeFiles/part$i.o"
          [ "$i" != 3 ] || stop_at build
          if [ "$i" = 3 ] && [ -e "$FAKE_STATE/ninja-stops" ]; then
            rm -f "$FAKE_STATE/ninja-stops"
            echo "ninja: build stopped: interrupted by user."
            echo "ERROR: Failed building wheel for quorvex"
            exit 1
          fi
        done
        say "*** Installing project into wheel..." ;;
    esac ;;
  *) log_call example "$@"
     trap 'echo "compare_folders: interrupted; nothing more was compared" >&2; exit 130' INT
     stop_at example
     [ ! -e "$FAKE_STATE/example-killed" ] || kill -KILL $$
     cat "$FAKE_STATE/example-lines"
     exit 1 ;;
esac
'''


def quick_start_world(tmp_path, with_venv=True):
    """A checkout copy, stand-ins on PATH and their state folder; returns (root, env, state)."""
    root = checkout_copy(tmp_path)
    env = fake_commands(tmp_path, **STAND_INS)
    state = tmp_path / "state"
    (state / "dpkg" / "updates").mkdir(parents=True)
    (state / "venv-python").write_text("#!/bin/sh\n" + VENV_PYTHON, encoding="utf-8")
    (state / "venv-python").chmod(0o755)
    (state / "waiter.py").write_text(WAITER, encoding="utf-8")
    (state / "example-lines").write_text("".join(line + "\n" for line in EXAMPLE_LINES), encoding="utf-8")
    if with_venv:
        (root / ".venv" / "bin").mkdir(parents=True)
        shutil.copy(state / "venv-python", root / ".venv" / "bin" / "python")
        record = root / ".venv" / "lib" / "python3.11" / "site-packages" / "pip-23.2.1.dist-info" / "RECORD"
        record.parent.mkdir(parents=True)
        record.touch()
    ready = tmp_path / "ready"
    os.mkfifo(ready)
    env.update(FAKE_STATE=str(state), FAKE_READY=str(ready), DPKG_ADMINDIR=str(state / "dpkg"), FAKE_GO="",
               FAKE_PYTHON=sys.executable)
    return root, env, state


def session_members(sid):
    """The live (not zombie) processes of the session sid."""
    found = []
    for stat in glob.glob("/proc/[0-9]*/stat"):
        try:
            with open(stat, encoding="utf-8", errors="replace") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[3]) == sid and fields[0] != "Z":
            found.append(stat)
    return found


class Session:
    """A setup script started in a process group of its own with SIGINT at its default action, as a terminal
    starts a command; its output is read as it comes. Every wait is bounded only to turn a hang into a failure."""

    def __init__(self, root, args, env):
        self.env = env
        self.proc = subprocess.Popen(["env", "--default-signal=INT", "bash", *args], cwd=root, env=env, text=True,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     start_new_session=True)
        self.stdout, self.stderr = [], queue.Queue()
        self.readers = [threading.Thread(target=self._read, args=(self.proc.stdout, self._out), daemon=True),
                        threading.Thread(target=self._read, args=(self.proc.stderr, self.stderr.put), daemon=True)]
        for reader in self.readers:
            reader.start()

    def _out(self, line):
        if line is not None:
            self.stdout.append(line)

    @staticmethod
    def _read(stream, put):
        for line in stream:
            put(line.rstrip("\n"))
        put(None)

    def stderr_line(self):
        return self.stderr.get(timeout=120)

    def wait_until_stopped_at(self):
        """The name a stand-in stopped at, once it waits for the signal."""
        said = queue.Queue()
        threading.Thread(target=lambda: said.put(pathlib.Path(self.env["FAKE_READY"]).read_text().strip()),
                         daemon=True).start()
        return said.get(timeout=120)

    def signal(self, sig):
        """SIGINT to the process group, as a terminal's Ctrl-C; another signal to the script alone."""
        if sig == signal.SIGINT:
            os.killpg(self.proc.pid, sig)
        else:
            os.kill(self.proc.pid, sig)

    def none_left(self):
        """True once no live process of the session is left (polled; the bound only turns a hang into a failure)."""
        for _ in range(1200):
            if not session_members(self.proc.pid):
                return True
            threading.Event().wait(0.05)
        return False

    def finish(self):
        """The exit status and every stderr line not yet taken."""
        code = self.proc.wait(timeout=120)
        for reader in self.readers:
            reader.join(timeout=120)
        lines = []
        while (line := self.stderr.get(timeout=120)) is not None:
            lines.append(line)
        return code, lines

    def kill(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()


EXAMPLE_INTERRUPTED = "compare_folders: interrupted; nothing more was compared"
PROGRESS = ("install-deps: installing ", "install-deps:   with what they need", "install-deps: finishing ",
            "quickstart: building the module into .venv/", "quickstart:   ")


def test_the_build_progress_reaches_the_terminal_line_by_line(tmp_path):
    """Each progress line is read before the build prints its next line: the build waits for the test to see it."""
    root, env, state = quick_start_world(tmp_path)
    (state / "installed").touch()
    (state / "numpy").touch()
    env["FAKE_GO"] = str(tmp_path / "go")
    for n in range(1, 13):
        os.mkfifo(f"{env['FAKE_GO']}.{n}")
    run = Session(root, ["scripts/quickstart.sh", "out"], env)
    try:
        assert run.stderr_line().startswith("quickstart: building the module into .venv/")
        expected = (["quickstart:   configuring (CMake)"] +
                    [f"quickstart:   compiling: {i} of 10 steps done" for i in range(1, 11)] +
                    ["quickstart:   installing into .venv/"])
        for n, line in enumerate(expected, 1):
            assert run.stderr_line() == line
            with open(f"{env['FAKE_GO']}.{n}", "w", encoding="utf-8") as release:
                release.write("go\n")
        code, rest = run.finish()
    finally:
        run.kill()
    assert (code, rest, run.stdout) == (1, [], EXAMPLE_LINES)


STEPS = {
    "update": "install-deps: {} while updating the package lists (apt-get update); run it again to go on",
    "install": "install-deps: {} while installing g++ cmake ninja-build pkg-config libpng-dev libjpeg62-turbo-dev "
               "libturbojpeg0-dev libopenexr-dev libtomlplusplus-dev libssl-dev libpugixml-dev libfmt-dev "
               "python3-venv python3-dev (apt-get install); run it again to go on",
    "venv": "install-deps: {} while making the Python environment .venv/ with python3 -m venv; run it again to go on",
    "pip": "install-deps: {} while installing numpy>=1.24 into .venv/ (pip); run it again to go on",
    "build": "quickstart: {} while building the module and installing it into .venv/ "
             "(pip install, build folder build-quick/); run it again to go on",
    "example": "quickstart: {} while comparing the example captures (examples/compare_folders.py out); "
               "run it again to go on",
}
STOPPED = {signal.SIGINT: ("interrupted", 130), signal.SIGTERM: ("stopped by SIGTERM", 143),
           signal.SIGHUP: ("stopped by SIGHUP", 129)}


@pytest.mark.parametrize("sig", list(STOPPED), ids=lambda sig: sig.name)
@pytest.mark.parametrize("stop", list(STEPS))
def test_a_signal_at_any_step_ends_it_with_one_line_and_the_next_run_completes(tmp_path, stop, sig):
    """SIGINT to the process group, as Ctrl-C sends it; SIGTERM and SIGHUP to the script alone, as a CI runner's
    cancel or kill sends them; each while the step's command runs."""
    root, env, state = quick_start_world(tmp_path, with_venv=stop != "venv")
    if stop in ("build", "example"):
        (state / "installed").touch()
        (state / "numpy").touch()
    (state / "stop-at").write_text(stop, encoding="utf-8")
    run = Session(root, ["scripts/quickstart.sh", "out"], env)
    try:
        assert run.wait_until_stopped_at() == stop
        run.signal(sig)
        code, lines = run.finish()
        # The step's processes are gone, not only the script: none of the session is left.
        assert run.none_left()
    finally:
        run.kill()
    words, status = STOPPED[sig]
    # The example says itself that Ctrl-C stopped it, as its stand-in does here.
    line = EXAMPLE_INTERRUPTED if (stop, sig) == ("example", signal.SIGINT) else STEPS[stop].format(words)
    assert code == status, lines
    assert lines[-1] == line and all(earlier.startswith(PROGRESS) for earlier in lines[:-1]), lines
    assert run.stdout == []
    assert not list(tmp_path.glob("quorvex-*.log"))  # no log of the stopped step is left behind

    (state / "calls").write_text("", encoding="utf-8")
    code, lines = run_to_the_end(root, env)
    assert code == 1 and lines[1] == EXAMPLE_LINES, lines
    calls = (state / "calls").read_text(encoding="utf-8").splitlines()
    if stop == "install":
        # dpkg's unfinished run is taken in before apt-get does anything.
        assert calls[0] == "dpkg --configure -a" and calls[1].startswith("apt-get update"), calls
        assert any(err == "install-deps: finishing the interrupted installation of Debian packages "
                          "(dpkg --configure -a)" for err in lines[0]), lines
    else:
        assert not any(call.startswith("dpkg") for call in calls), calls
    if stop == "venv":
        assert calls[0] == "venv", calls
    assert not list((state / "dpkg" / "updates").iterdir())
    assert not list(tmp_path.glob("quorvex-*.log"))


def test_an_example_killed_by_a_signal_the_script_did_not_get_is_a_failure_of_its_step(tmp_path):
    """The example says itself why it ended, but not when it is killed (the kernel's out-of-memory killer)."""
    root, env, state = quick_start_world(tmp_path)
    for name in ("installed", "numpy", "example-killed"):
        (state / name).touch()
    code, (lines, out) = run_to_the_end(root, env)
    assert (code, out) == (2, [])
    assert lines[-1] == "quickstart: stopped by signal 9 while comparing the example captures " \
                        "(examples/compare_folders.py out)", lines


def run_to_the_end(root, env):
    run = Session(root, ["scripts/quickstart.sh", "out"], env)
    try:
        code, lines = run.finish()
    finally:
        run.kill()
    return code, (lines, run.stdout)


def test_a_build_that_ninja_says_was_interrupted_is_an_interrupt(tmp_path):
    """SIGINT that reached only the build (the script found it ignored): Ninja's own words decide."""
    root, env, state = quick_start_world(tmp_path)
    for name in ("installed", "numpy", "ninja-stops"):
        (state / name).touch()
    code, (lines, out) = run_to_the_end(root, env)
    assert code == 130, lines
    assert lines[-1].startswith("quickstart: interrupted while building the module"), lines
    assert all(line.startswith(PROGRESS) for line in lines[:-1]) and out == [], lines


REFUSED = "Sorry, user bob is not allowed to execute '/usr/bin/env LC_ALL=C {}' as root on vm."
NO_TERMINAL = ("sudo: a terminal is required to read the password; either use the -S option to read from standard "
               "input or configure an askpass helper\nsudo: a password is required")


@pytest.mark.parametrize("refused, says, journal, step", [
    ("*apt-get update*", REFUSED.format("apt-get update -q -o APT::Update::Error-Mode=any"), False,
     "updating the package lists (apt-get update) (sudo)"),
    ("*apt-get update*", NO_TERMINAL, False, "updating the package lists (apt-get update) (sudo)"),
    ("*--assume-no*", REFUSED.format("apt-get install --assume-no --no-install-recommends g++"), False,
     "working out what to install (apt-get install --assume-no) (sudo)"),
    ("*apt-get install -y*", REFUSED.format("DEBIAN_FRONTEND=noninteractive apt-get install -y"), False,
     "installing g++ cmake"),
    ("*dpkg --configure*", REFUSED.format("dpkg --configure -a"), True,
     "finishing the interrupted installation of Debian packages (dpkg --configure -a) (sudo)"),
])
def test_a_sudoer_refused_one_command_gets_the_sudo_message(tmp_path, refused, says, journal, step):
    """sudo -n -l says every command is allowed, but sudo refuses this one when it runs."""
    root, env, state = quick_start_world(tmp_path)
    (state / "numpy").touch()
    if journal:
        (state / "dpkg" / "updates" / "0001").touch()
    sudo = (tmp_path / "fake-bin" / "sudo")
    sudo.write_text('#!/bin/sh\necho "sudo: unable to resolve host vm: Name or service not known" >&2\n'
                    '[ "$1" != -n ] || shift\n[ "$1" != -l ] || exit 0\n'
                    'case "$*" in $FAKE_REFUSED) printf "%s\\n" "$FAKE_SAYS" >&2; exit 1 ;; esac\nexec "$@"\n',
                    encoding="utf-8")
    sudo.chmod(0o755)
    code, lines = run(root, ["scripts/install-deps.sh", "--run"], FAKE_UID="1000", FAKE_REFUSED=refused,
                      FAKE_SAYS=says, **env)
    assert code == 2, lines
    last = says.splitlines()[-1]
    hint = ("sudo needs your password and there is no terminal to ask for it" if "password" in last else
            f"sudo does not allow your user this command (sudo said: {last}); run it as root, "
            "or have an administrator run: " + ("dpkg --configure -a && " if journal else "") +
            "apt-get update && apt-get install --no-install-recommends g++ cmake")
    assert lines[-1].startswith(f"install-deps: failed while {step}") and hint in lines[-1], lines
    assert "(sudo) (status 1)" in lines[-1] and not any(line.startswith("---") for line in lines), lines
    assert sum(line.startswith("install-deps: failed") for line in lines) == 1, lines


# mmdebstrap's stand-in: a root holding bash and env with their libraries (merged /usr, as Debian 12's).
FAKE_MMDEBSTRAP = r'''#!/bin/bash
set -e
for arg; do [ "$prev" = bookworm ] && target=$arg; prev=$arg; done
mkdir -p "$target"/{usr/bin,usr/lib,usr/lib64,proc,dev,sys,etc,root,tmp}
for link in bin lib lib64 sbin; do ln -s "usr/$link" "$target/$link"; done
ln -s bin "$target/usr/sbin"
for file in /usr/bin/bash /usr/bin/env $(ldd /usr/bin/bash /usr/bin/env | grep -o '/[^ ]*'); do
  real=$(readlink -f "$file")
  mkdir -p "$target$(dirname "${file#/usr}" | sed 's|^|/usr|')"
  cp -n "$real" "$target/usr${file#/usr}" 2>/dev/null || true
done
'''
FRESH_PREFIX = "/var/tmp/quorvex-fresh-debian."


def fresh_debian_usable():
    if os.geteuid() != 0 or shutil.which("setpriv") is None or shutil.which("git") is None:
        return False
    return subprocess.run(["unshare", "--mount", "--pid", "--fork", "true"], capture_output=True).returncode == 0


def read_to_the_end(*streams):
    texts = [queue.Queue() for _ in streams]
    for stream, text in zip(streams, texts):
        threading.Thread(target=lambda s=stream, t=text: t.put(s.read()), daemon=True).start()
    return [text.get(timeout=120) for text in texts]


def roots_of(pid):
    return [path for path in glob.glob(FRESH_PREFIX + "*") if f"-{pid}-" in path]


def fresh_system_world(tmp_path):
    """A committed checkout copy and mmdebstrap's stand-in on PATH; returns (root, env)."""
    root = checkout_copy(tmp_path)
    git = ["git", "-C", str(root), "-c", "user.name=t", "-c", "user.email=t@example.invalid"]
    subprocess.run(git[:3] + ["init", "-q"], check=True)
    subprocess.run(git + ["add", "-A"], check=True)
    subprocess.run(git + ["commit", "-q", "-m", "scripts"], check=True)
    env = fake_commands(tmp_path, mmdebstrap="")
    (tmp_path / "fake-bin" / "mmdebstrap").write_text(FAKE_MMDEBSTRAP, encoding="utf-8")
    return root, env


@pytest.mark.skipif(not fresh_debian_usable(), reason="needs root that may make mount and PID namespaces")
def test_the_fresh_system_command_dies_with_its_script_and_a_later_run_removes_only_roots_left_behind(tmp_path):
    root, env = fresh_system_world(tmp_path)
    waits = "echo ready; read -r line; echo \"got $line\""

    def start():
        proc = subprocess.Popen(["bash", "scripts/fresh-debian.sh", "--", "bash", "-c", waits], cwd=root,
                                env=dict(os.environ, **env), text=True, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        assert proc.stdout.readline() == "ready\n"
        [made] = roots_of(proc.pid)
        return proc, made

    live, live_root = start()
    try:
        doomed, doomed_root = start()
        doomed.kill()
        # Every process that holds the command's output has ended once both pipes are at their end; its input
        # stays open, so the command itself would go on waiting.
        out, err = read_to_the_end(doomed.stdout, doomed.stderr)
        assert doomed.wait(timeout=120) == -signal.SIGKILL and out == "", err
        holders = []
        for link in glob.glob("/proc/[0-9]*/root"):
            try:
                holders.append(os.readlink(link))
            except OSError:
                pass
        assert not any(path.startswith(doomed_root) for path in holders)
        assert os.path.isdir(doomed_root)

        later = subprocess.run(["bash", "scripts/fresh-debian.sh", "--", "bash", "-c", ":"], cwd=root,
                               env=dict(os.environ, **env), capture_output=True, text=True, timeout=120)
        assert later.returncode == 0, later.stderr
        assert f"fresh-debian: removed {doomed_root}, the root of a run that is gone" in later.stderr.splitlines()
        assert not os.path.exists(doomed_root) and os.path.isdir(live_root)
        assert live_root not in later.stderr

        out, err = live.communicate("go\n", timeout=120)
        assert (live.returncode, out) == (0, "got go\n"), err
        assert not os.path.exists(live_root)
    finally:
        for proc in (live,):
            if proc.poll() is None:
                proc.kill()
                proc.communicate()


@pytest.mark.skipif(not fresh_debian_usable(), reason="needs root that may make mount and PID namespaces")
@pytest.mark.parametrize("sig, words, status", [(signal.SIGTERM, "stopped by SIGTERM", 143),
                                                (signal.SIGHUP, "stopped by SIGHUP", 129)])
def test_the_fresh_system_stopped_by_a_signal_says_so_and_removes_its_root(tmp_path, sig, words, status):
    root, env = fresh_system_world(tmp_path)
    proc = subprocess.Popen(["bash", "scripts/fresh-debian.sh", "--", "bash", "-c", "echo ready; read -r line"],
                            cwd=root, env=dict(os.environ, **env), text=True, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert proc.stdout.readline() == "ready\n"
        [made] = roots_of(proc.pid)
        proc.send_signal(sig)
        out, err = read_to_the_end(proc.stdout, proc.stderr)
        assert proc.wait(timeout=120) == status, err
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert err.splitlines()[-1] == (f"fresh-debian: {words} while running bash -c echo ready; read -r line in "
                                    "/root/project of the root; run it again to go on"), err
    assert not os.path.exists(made)

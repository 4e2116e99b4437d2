#!/usr/bin/env bash
# Installs what is missing to build the module and run the tests; safe to run
# again, and quick when everything is already there.
#
#   bash scripts/install-deps.sh           Debian packages of building and testing, then .venv/
#                                          with the Python packages of the tests
#   bash scripts/install-deps.sh --run     only what building and running the module needs
#                                          (the quick start)
#   bash scripts/install-deps.sh --python  .venv/ only (no Debian packages)
#
# Debian packages come from apt-get (through sudo when not run as root), its
# output kept in a log file that is shown only when apt-get fails; an
# installation dpkg left unfinished (interrupted) is finished first, with
# dpkg --configure -a. Before any of these commands runs, sudo is asked
# (sudo -n -l, no password) whether it lets the user run each: a user it
# refuses gets at once a line naming the command and what an administrator
# can run instead; only a user sudo wants a password from is asked for it,
# on the terminal, or told to run this in one. The Python
# packages go into a virtual environment inside the checkout, .venv/, made with
# "${PYTHON:-python3} -m venv", never into the system interpreter (Debian 12
# marks its own as externally managed); their names are pyproject.toml's (the
# build requirements and dependencies, and with the tests its "test" extra).
# Set PYTHON to choose the interpreter; an environment made from another one
# is made again.
#
# Exit status: 0 when everything is there; 2 when a step failed, with one line
# on stderr naming the step and what to do; 130 when interrupted (Ctrl-C),
# 143 when stopped by SIGTERM, 129 by SIGHUP (scripts/steps.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/steps.sh" install-deps

step "reading the arguments" "usage: bash scripts/install-deps.sh [--python|--run]"
python_only=0
run_only=0
case "${1:-}" in
  "") ;;
  --python) python_only=1 ;;
  --run) run_only=1 ;;
  *) false ;;
esac

# To build the module and run it.
RUN_PACKAGES=(
  g++ cmake ninja-build pkg-config
  libpng-dev libjpeg62-turbo-dev libturbojpeg0-dev libopenexr-dev libtomlplusplus-dev
  libssl-dev libpugixml-dev libfmt-dev
  python3-venv python3-dev
)
# What the tests add: GoogleTest and Benchmark, the compiler cache, the
# browser and its driver (page scripts), ffmpeg (video), node (script unit
# tests), exiftool (metadata fixtures), jemalloc (a host that replaced malloc).
TEST_PACKAGES=(
  libgtest-dev libbenchmark-dev ccache
  chromium chromium-driver ffmpeg nodejs
  libimage-exiftool-perl libjemalloc2
)
apt_packages=("${RUN_PACKAGES[@]}")
[ "$run_only" = 1 ] || apt_packages+=("${TEST_PACKAGES[@]}")

if [ "$python_only" = 0 ]; then
  step "looking for the Debian packages" \
    "this script needs Debian's dpkg and apt-get; elsewhere install the equivalents of ${apt_packages[*]}, then run it with --python"
  command -v dpkg-query >/dev/null && command -v apt-get >/dev/null
  # dpkg-query exits 1 when any of them is not installed: that is the answer
  # looked for, not a failure.
  installed=" $({ dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' "${apt_packages[@]}" 2>/dev/null || true; } |
    sed -n 's/^\([^ ]*\) ii *$/\1/p' | tr '\n' ' ') "
  missing=()
  for p in "${apt_packages[@]}"; do
    [[ "$installed" == *" $p "* ]] || missing+=("$p")
  done
  # Runs a command as root: through sudo when not root (never asking for a
  # password: that is done before, on the terminal), with sudo's messages and
  # the command's in English, as the checks of their output expect.
  sudo=()
  as_root() { LC_ALL=C "${sudo[@]}" env LC_ALL=C "$@"; }
  # What to do about sudo's complaint in the text $1.
  sudo_hint() {
    local why
    why=$(grep -v "unable to resolve host" <<<"$1" | tail -n 1 || true)
    case "$1" in
      *"may not run sudo"* | *"not in the sudoers"*)
        echo "your user may not use sudo here (sudo said: ${why#sudo: }); run it as root, or have an administrator run: $admin" ;;
      *"not allowed to execute"*)
        echo "sudo does not allow your user this command (sudo said: ${why#sudo: }); run it as root, or have an administrator run: $admin" ;;
      *"terminal is required"* | *"no tty present"* | *"a password is required"*)
        echo "sudo needs your password and there is no terminal to ask for it; run it in a terminal, or as root" ;;
      *)
        echo "sudo refused (${why:-no reason given}); run it as root, or have an administrator run: $admin" ;;
    esac
  }
  # True when sudo refused a command, its own lines being in the output $1:
  # the step's line then says so in sudo's words. sudo refuses per command,
  # so a user it lets run some commands may still be refused apt-get or dpkg.
  sudo_refused() {
    local said
    [ ${#sudo[@]} -gt 0 ] || return 1
    said=$(grep -E '^(sudo: |Sorry, )|is not in the sudoers' <<<"$1" | grep -v "unable to resolve host") || return 1
    step "$steps_what (sudo)" "$(sudo_hint "$said")"
  }

  # The commands run as root, as sudo is asked about them.
  dpkg_dir=${DPKG_ADMINDIR:-/var/lib/dpkg}
  finish=(dpkg --configure -a)
  update=(apt-get update -q -o APT::Update::Error-Mode=any)
  plan_install=(apt-get install --assume-no --no-install-recommends "${missing[@]}")
  install=(DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends -o Dpkg::Use-Pty=0
           "${missing[@]}")
  admin="apt-get update && apt-get install --no-install-recommends ${missing[*]}"
  journal=0
  # An installation dpkg did not finish (interrupted, or its machine
  # stopped) leaves its journal in updates/; apt-get installs nothing until
  # dpkg --configure -a has taken it in.
  if compgen -G "$dpkg_dir/updates/[0-9]*" >/dev/null; then
    journal=1
    admin="dpkg --configure -a && $admin"
  fi
  # Asks sudo, without a password, whether it lets this user run the command
  # as root (sudo -n -l answers at once). 0 when it does; 3 when sudo wants
  # the password first; else the step's hint says what to do, and 1.
  sudo_allows() {
    local said status=0
    said=$(LC_ALL=C sudo -n -l env LC_ALL=C "$@" 2>&1 >/dev/null) || status=$?
    [ "$status" != 0 ] || return 0
    said=$(grep -v "unable to resolve host" <<<"$said" | tail -n 1 || true)
    case $said in
      *"password is required"*) return 3 ;;
      *"may not run sudo"* | *"not in the sudoers"*)
        step "getting root for apt-get (sudo)" "$(sudo_hint "$said")" ;;
      *)
        step "getting root for apt-get (sudo)" \
          "sudo does not let your user run $* as root (sudo -l ${said:+said: ${said#sudo: }}${said:-says no}); run it as root, or have an administrator run: $admin" ;;
    esac
    return 1
  }
  # Every command this run needs as root, in the order it runs them.
  sudo_allows_all() {
    if [ "$journal" = 1 ]; then sudo_allows "${finish[@]}" || return; fi
    sudo_allows "${update[@]}" && sudo_allows "${plan_install[@]}" && sudo_allows "${install[@]}"
  }

  if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -ne 0 ]; then
      step "getting root for apt-get" "run it as root, or install sudo, or have an administrator run: $admin"
      command -v sudo >/dev/null
      sudo=(sudo -n)
      status=0
      sudo_allows_all || status=$?
      if [ "$status" = 3 ]; then
        # sudo wants the password before it says what it allows: asked once,
        # on the terminal, in sudo's words; without a terminal, where to run it.
        step "getting root for apt-get (sudo)" \
          "sudo needs your password and there is no terminal to ask for it; run it in a terminal, or as root"
        { : </dev/tty; } 2>/dev/null
        said=""
        if ! said=$(LC_ALL=C sudo -v 2>&1 >/dev/null); then
          sudo_refused "$said" || step "getting root for apt-get (sudo)" "$(sudo_hint "$said")"
          false
        fi
        status=0
        sudo_allows_all || status=$?
      fi
      [ "$status" = 0 ]
    fi
    steps_tempfile log apt

    # dpkg --configure -a may still fail on a package whose dependencies
    # never came: apt-get install below brings them.
    if [ "$journal" = 1 ]; then
      step "finishing the interrupted installation of Debian packages (dpkg --configure -a)" \
        "see dpkg's messages above (the whole output is in $log); ${sudo[*]:+sudo }dpkg --configure -a finishes it, then run this again"
      step_log "$log"
      echo "install-deps: finishing the interrupted installation of Debian packages (dpkg --configure -a)" >&2
      status=0
      steps_run as_root "${finish[@]}" >>"$log" 2>&1 || status=$?
      if [ "$status" != 0 ]; then
        if sudo_refused "$(<"$log")" || compgen -G "$dpkg_dir/updates/[0-9]*" >/dev/null; then
          (exit "$status")
        fi
      fi
    fi

    step "updating the package lists (apt-get update)" \
      "see apt-get's messages above (the whole output is in $log), then run it again"
    step_log "$log"
    # apt-get update exits 0 when a source could not be fetched unless told
    # otherwise; both forms of that failure name the source.
    status=0
    steps_run as_root "${update[@]}" >"$log" 2>&1 || status=$?
    fetch=$(sed -n 's/^[EW]: Failed to fetch \([^ ]*\) *\(.*\)$/\1 (\2)/p' "$log" | head -n 1)
    if [ "$status" != 0 ] && sudo_refused "$(<"$log")"; then
      false
    elif [ -n "$fetch" ] || grep -Eq '^[EW]: Some index files failed to download' "$log"; then
      step "updating the package lists (apt-get update)" \
        "an apt source failed: could not fetch ${fetch:-every index}; fix or remove that source in /etc/apt/sources.list or /etc/apt/sources.list.d/ (or connect the network it needs), then run it again; apt-get's output is in $log"
      step_log "$log"
      false
    elif [ "$status" != 0 ]; then
      error=$(sed -n 's/^E: //p' "$log" | head -n 1)
      step "updating the package lists (apt-get update)" \
        "${error:+$error; }check the apt sources (/etc/apt/sources.list and /etc/apt/sources.list.d/), then run it again; apt-get's output is in $log"
      step_log "$log"
      false
    fi
    # apt-get's own summary, before installing, says how much this is.
    step "working out what to install (apt-get install --assume-no)" ""
    steps_run as_root "${plan_install[@]}" >"$log" 2>&1 || true
    plan=$(<"$log")
    count=$(sed -n 's/^[0-9]* upgraded, \([0-9]*\) newly installed.*/\1/p' <<<"$plan")
    download=$(sed -n 's/^Need to get \([0-9.,]* [kMG]*B\).*/\1/p' <<<"$plan")
    disk=$(sed -n 's/^After this operation, \([0-9.,]* [kMG]*B\) of additional.*/\1/p' <<<"$plan")
    if [ -z "$count" ]; then
      if sudo_refused "$plan"; then false; fi
      error=$(sed -n 's/^E: //p' <<<"$plan" | head -n 1)
      step "working out what to install (apt-get install --assume-no)" \
        "apt-get cannot install ${missing[*]}: ${error:-its plan had no summary}; see the apt sources (/etc/apt/sources.list*) and apt-get's messages"
      false
    fi
    step "installing ${missing[*]} (apt-get install)" \
      "see apt-get's messages above (the whole output is in $log), then run it again"
    step_log "$log"
    echo "install-deps: installing ${missing[*]}" >&2
    echo "install-deps:   with what they need, $count Debian packages: ${download:-nothing} to download, ${disk:-nothing more} on disk (a few minutes; apt-get's output goes to $log)" >&2
    status=0
    steps_run as_root "${install[@]}" >>"$log" 2>&1 || status=$?
    if [ "$status" != 0 ]; then
      sudo_refused "$(<"$log")" || true
      (exit "$status")
    fi
    rm -f "$log"
  fi
fi

venv="$root/.venv"
py=${PYTHON:-python3}
# The messages of venv and pip go to a log shown when they fail.
steps_tempfile log venv
step "making the Python environment .venv/ with $py -m venv" \
  "install python3-venv (bash scripts/install-deps.sh --run does), or name another interpreter in PYTHON"
step_log "$log"
# The environment is (re)made when it is missing, broken, unfinished (venv
# installs pip last, and pip writes its RECORD after every other file), or
# was made from another interpreter than an explicitly named PYTHON.
base_of() { "$1" -c 'import os, sys; print(os.path.realpath(getattr(sys, "_base_executable", sys.executable)))'; }
remake=0
if ! "$venv/bin/python" -c '' 2>/dev/null ||
   ! compgen -G "$venv/lib/python3*/site-packages/pip-*.dist-info/RECORD" >/dev/null; then
  remake=1
elif [ -n "${PYTHON:-}" ] && [ "$(base_of "$venv/bin/python")" != "$(base_of "$py")" ]; then
  remake=1
fi
if [ "$remake" = 1 ]; then
  rm -rf "$venv"
  steps_run "$py" -m venv "$venv" >>"$log" 2>&1
fi

step "reading the Python packages of pyproject.toml" \
  "pyproject.toml must be valid TOML; the interpreter needs tomllib (Python 3.11) or pip's own TOML reader"
# The requirements of the chosen set that .venv/ does not satisfy yet, one per
# line: pip itself takes seconds even when there is nothing to do.
wanted=$("$venv/bin/python" - "$root/pyproject.toml" "$run_only" <<'EOF'
import sys
from importlib import metadata
try:
    import tomllib
except ModuleNotFoundError:  # Python 3.10: the reader pip carries
    from pip._vendor import tomli as tomllib
from pip._vendor.packaging.requirements import Requirement

with open(sys.argv[1], "rb") as f:
    project = tomllib.load(f)
reqs = project["build-system"]["requires"] + project["project"].get("dependencies", [])
if sys.argv[2] != "1":
    reqs += project["project"].get("optional-dependencies", {}).get("test", [])
for text in reqs:
    req = Requirement(text)
    try:
        have = metadata.version(req.name)
    except metadata.PackageNotFoundError:
        print(text)
        continue
    if not req.specifier.contains(have, prereleases=True):
        print(text)
EOF
)
if [ -n "$wanted" ]; then
  mapfile -t wanted_list <<<"$wanted"
  step "installing ${wanted_list[*]} into .venv/ (pip)" \
    "see pip's messages above (the whole output is in $log); check the network or pip's index settings, then run it again"
  step_log "$log"
  echo "install-deps: installing ${wanted_list[*]} into .venv/" >&2
  steps_run "$venv/bin/python" -m pip install --quiet --disable-pip-version-check "${wanted_list[@]}" >>"$log" 2>&1
fi
rm -f "$log"

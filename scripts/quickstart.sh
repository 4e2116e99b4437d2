#!/usr/bin/env bash
# The first comparison from a fresh clone: installs what is missing to build
# and run the module (scripts/install-deps.sh --run: the compiler, CMake, Ninja
# and the libraries' development packages, about 120 Debian packages and
# 120 MB to download on a bare Debian 12; numpy and scikit-build-core into
# .venv/), builds the extension module alone (no tests, no benchmarks) and
# installs it into .venv/ with pip (the build folder build-quick/ is kept, so
# a second run rebuilds only what changed), then compares the example
# captures, writing a new folder OUT/run-N on every run (OUT default: out).
#
#   bash scripts/quickstart.sh [OUT]
#
# Afterwards .venv/bin/python imports quorvex. Exit status: the example's, 0
# when every capture passed and 1 when one regressed or failed (2 when it
# could not run); 2 when installing or building failed, with one line on
# stderr naming the step and what to do; 130 when interrupted (Ctrl-C), 143
# when stopped by SIGTERM and 129 by SIGHUP, with one line naming the step,
# after every process the step started has ended. The build's progress is shown a line per stage and per tenth of the build; its
# whole output is kept in a log shown when it fails. PYTHON picks the interpreter of
# .venv/ (as in install-deps.sh); QUORVEX_WERROR=ON makes compiler warnings
# errors (CI).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/steps.sh" quickstart
out=${1:-out}

step "installing what the module needs" "see the line above"
nested bash "$root/scripts/install-deps.sh" --run

py="$root/.venv/bin/python"
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
steps_tempfile log build
step "building the module and installing it into .venv/ (pip install, build folder build-quick/)" \
  "see the messages above (the whole output is in $log); remove build-quick/ to build anew"
step_log "$log" '^ *(FAILED:|CMake Error|ninja: error|ERROR:|error:)'
echo "quickstart: building the module into .venv/ (the first time a few minutes; build folder build-quick/)" >&2

# Reads pip's verbose output a line at a time as it arrives (the shell's read
# takes no more than a line from a pipe), keeps every line in the log FILE and
# shows one line per stage and per tenth of the build (Ninja's "[done/total]"
# status lines). It ignores SIGINT, SIGTERM and SIGHUP and reads to the end,
# so the log holds what the build said when it stopped; reporting that is the
# script's.
show_progress() {
  local line shown=0 count total
  trap '' INT TERM HUP
  exec 3>>"$1"
  while IFS= read -r line || [ -n "$line" ]; do
    printf '%s\n' "$line" >&3
    case $line in
      *'*** Configuring CMake'*) progress "configuring (CMake)" ;;
      *'ninja: no work to do'*) progress "nothing to compile: build-quick/ is up to date" ;;
      *'*** Installing project into wheel'*) progress "installing into .venv/" ;;
    esac
    if [[ $line =~ ^\ *\[([0-9]{1,9})/([0-9]{1,9})\]\  ]]; then
      count=$((10#${BASH_REMATCH[1]}))
      total=$((10#${BASH_REMATCH[2]}))
      if [ "$count" -gt 0 ] && [ "$total" -gt 0 ] && [ $((10 * count / total)) -gt "$shown" ]; then
        shown=$((10 * count / total))
        progress "compiling: $count of $total steps done"
      fi
    fi
  done
}
progress() { echo "quickstart:   $1" >&2; }

# No build isolation: the build uses .venv/'s scikit-build-core and the
# machine's CMake and Ninja, with no download on each run. pip's verbose
# output goes to the log; what is shown is show_progress's.
build_module() {
  "$py" -m pip install -v --disable-pip-version-check --no-build-isolation --no-deps \
    --config-settings=build-dir="$root/build-quick" \
    --config-settings=cmake.define.QUORVEX_WERROR="${QUORVEX_WERROR:-OFF}" "$root" 2>&1 |
    show_progress "$log"
}
steps_run build_module

# The example's status is the quick start's, and it says itself why it ended
# (Ctrl-C included); a signal that kills it is reported here.
step "comparing the example captures (examples/compare_folders.py $out)" ""
steps_reported=1
status=0
steps_run "$py" "$root/examples/compare_folders.py" "$out" || status=$?
exit "$status"

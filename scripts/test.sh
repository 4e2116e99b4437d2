#!/usr/bin/env bash
# Installs what is missing (scripts/install-deps.sh: every Debian package of
# the tests, and .venv/ with pyproject.toml's "test" packages), builds
# everything (Release: library, module, tests, benchmarks) with warnings as
# errors, then runs the C++ and Python suites. Their temporary files (TMPDIR,
# pytest's folders) go to BUILD_DIR/tmp/, made anew on each run and removed
# when both suites passed.
#
#   bash scripts/test.sh        BUILD_DIR picks the build folder (default build/);
#                               QUORVEX_SKIP_DEPS=1 skips the installing
#
# Exit status: 0 when both suites passed; 2 when a step failed (a suite
# included), with one line on stderr naming the step and what to do; 130
# when interrupted (Ctrl-C), 143 when stopped by SIGTERM, 129 by SIGHUP.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
. "$root/scripts/steps.sh" test.sh

if [ "${QUORVEX_SKIP_DEPS:-0}" != 1 ]; then
  step "installing what the tests need" "see the line above"
  nested bash scripts/install-deps.sh
fi
py="$root/.venv/bin/python"
step "looking for .venv/" "run bash scripts/install-deps.sh"
[ -x "$py" ]
build=${BUILD_DIR:-build}
case "$build" in /*) pkg="$build/pkg" tmp="$build/tmp" ;; *) pkg="$root/$build/pkg" tmp="$root/$build/tmp" ;; esac
jobs=$(nproc)
# Paths below the checkout reach ccache relative, so other clones share its objects.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
step "making the temporary folder $tmp/" "check that $build/ can be written"
rm -rf -- "$tmp"
mkdir -p -- "$tmp"
export TMPDIR="$tmp"
# QUORVEX_SANITIZED_FUZZ adds header_fuzz_sanitized: the header fuzz test built
# with ASan and UBSan from only the sources it needs, run by ctest.
step "configuring the build in $build/ (cmake)" "see CMake's messages above; remove $build/ to configure anew"
steps_run cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEX_BENCH=ON -DQUORVEX_SANITIZED_FUZZ=ON \
  -DQUORVEX_WERROR=ON -DPython3_EXECUTABLE="$py"
step "building in $build/" "see the compiler's messages above"
steps_run cmake --build "$build" -j "$jobs"
step "running the C++ suite (ctest)" "see the failing tests above; ctest --test-dir $build --rerun-failed --output-on-failure runs them again"
steps_run ctest --test-dir "$build" --output-on-failure -j "$jobs"
step "running the Python suite (pytest)" "see the failing tests above; QUORVEX_PKG=$pkg .venv/bin/python -m pytest -q python/tests --lf runs them again"
export QUORVEX_PKG="$pkg"
steps_run "$py" -m pytest -q --basetemp="$tmp/pytest" python/tests
rm -rf -- "$tmp"

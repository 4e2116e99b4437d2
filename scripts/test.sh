#!/usr/bin/env bash
# Installs dependencies, builds everything (Release: library, module, tests,
# benchmarks) with warnings as errors, then runs the C++ and Python suites.
# Python is the checkout's own environment, .venv/ (scripts/install-deps.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
[ "${QUORVEX_SKIP_DEPS:-0}" = 1 ] || bash scripts/install-deps.sh
py="$root/.venv/bin/python"
[ -x "$py" ] || { echo "test.sh: $py is missing; run scripts/install-deps.sh" >&2; exit 1; }
build=${BUILD_DIR:-build}
case "$build" in /*) pkg="$build/pkg" ;; *) pkg="$root/$build/pkg" ;; esac
jobs=$(nproc)
# Paths below the checkout reach ccache relative, so other clones share its objects.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
# QUORVEX_SANITIZED_FUZZ adds header_fuzz_sanitized: the header fuzz test built
# with ASan and UBSan from only the sources it needs, run by ctest.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEX_BENCH=ON -DQUORVEX_SANITIZED_FUZZ=ON \
  -DQUORVEX_WERROR=ON -DPython3_EXECUTABLE="$py"
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs"
QUORVEX_PKG="$pkg" "$py" -m pytest -q python/tests

#!/usr/bin/env bash
# Installs dependencies, builds (Release), then runs the C++ and Python suites.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
[ "${QUORVEX_SKIP_DEPS:-0}" = 1 ] || bash scripts/install-deps.sh
build=${BUILD_DIR:-build}
case "$build" in /*) pkg="$build/pkg" ;; *) pkg="$root/$build/pkg" ;; esac
jobs=$(nproc)
# QUORVEX_SANITIZED_FUZZ adds header_fuzz_sanitized: the header fuzz test built
# with ASan and UBSan from only the sources it needs, run by ctest.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEX_BENCH=ON -DQUORVEX_SANITIZED_FUZZ=ON
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs"
QUORVEX_PKG="$pkg" python3 -m pytest -q python/tests

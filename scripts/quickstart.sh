#!/usr/bin/env bash
# The first comparison from a fresh clone: installs what is missing (of the
# Python packages only what the module needs to run; scripts/test.sh adds the
# rest), builds only the extension module (no tests, no benchmarks) in
# build-quick/, and compares the example captures, writing to OUT (default: out).
#
#   bash scripts/quickstart.sh [OUT]
#
# Exits with the example's status: 0 when every capture passed, 1 when one
# regressed or failed. PYTHON picks the interpreter of .venv/ (as in
# install-deps.sh); QUORVEX_WERROR=ON makes compiler warnings errors (CI).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-out}
bash "$root/scripts/install-deps.sh" --run
py="$root/.venv/bin/python"
build="$root/build-quick"
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
cmake -S "$root" -B "$build" -G Ninja --log-level=WARNING -DCMAKE_BUILD_TYPE=Release \
  -DQUORVEX_TESTS=OFF -DQUORVEX_BENCH=OFF -DQUORVEX_WERROR="${QUORVEX_WERROR:-OFF}" -DPython3_EXECUTABLE="$py"
cmake --build "$build" --target _native
PYTHONPATH="$build/pkg" exec "$py" "$root/examples/compare_folders.py" "$out"

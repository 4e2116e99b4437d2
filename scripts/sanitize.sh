#!/usr/bin/env bash
# The tests once more under the sanitizers, each build in its own folder
# (optimised at -O1 with line tables; no benchmarks):
#   asan  build-asan/: the whole C++ suite with AddressSanitizer and UBSan.
#   tsan  build-tsan/: the tests that run threads (batch workers, the pool
#         inside a pair, the analyzer and the index from several threads,
#         Ctrl-C) with ThreadSanitizer: their C++ tests, and their Python
#         tests through a TSan build of the module.
#
#   bash scripts/sanitize.sh [asan] [tsan]      (no argument: both)
#
# Needs what scripts/install-deps.sh installs (.venv/ for the Python tests).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)
py="$root/.venv/bin/python"
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=(asan tsan)
common=(-G Ninja -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O1 -g1 -DNDEBUG" -DQUORVEX_BENCH=OFF)

# The C++ tests that start threads of their own or run the shared pool from
# several threads at once.
TSAN_CXX_TESTS=(batch_test batch_hostile_test compare_test io_test root_policy_test
                media_test embedding_index_test search_test)
# The Python tests of the same: analyzer and video from several threads,
# Ctrl-C during a batch, the index from several threads.
TSAN_PY_TESTS=(python/tests/test_media.py python/tests/test_batch_hostile.py
               python/tests/test_batch_run.py python/tests/test_index.py)

for stage in "${stages[@]}"; do
  case "$stage" in
    asan)
      cmake -S . -B build-asan "${common[@]}" -DQUORVEX_SANITIZE=ON -DQUORVEX_PYTHON=OFF
      cmake --build build-asan -j "$jobs"
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
        ctest --test-dir build-asan --output-on-failure -j "$jobs" -E '^check_layers$'
      ;;
    tsan)
      cmake -S . -B build-tsan "${common[@]}" -DQUORVEX_TSAN=ON -DPython3_EXECUTABLE="$py"
      cmake --build build-tsan -j "$jobs" --target "${TSAN_CXX_TESTS[@]}" _native
      export TSAN_OPTIONS="suppressions=$root/scripts/tsan.supp:halt_on_error=1:second_deadlock_stack=1"
      for t in "${TSAN_CXX_TESTS[@]}"; do
        echo "tsan: $t"
        "build-tsan/core/tests/$t" --gtest_brief=1
      done
      # The module's TSan runtime must be the first library of the process.
      LD_PRELOAD=$(g++ -print-file-name=libtsan.so) QUORVEX_PKG="$root/build-tsan/pkg" \
        "$py" -m pytest -q -p no:cacheprovider "${TSAN_PY_TESTS[@]}"
      ;;
    *) echo "usage: $0 [asan] [tsan]" >&2; exit 2 ;;
  esac
done

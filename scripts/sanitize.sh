#!/usr/bin/env bash
# The tests once more under the sanitizers, each build in its own folder
# (unoptimised, with line tables: -O0 compiles in less than half the time of
# -O1, which matters more on two cores than the slower test run; no benchmarks):
#   asan  build-asan/: with AddressSanitizer and UBSan, the C++ tests of
#         untrusted input, the batch, files and containment, and the compare
#         path (ASAN_TESTS below); asan-all: the whole C++ suite.
#   tsan  build-tsan/: with ThreadSanitizer, the tests that start threads
#         (batch workers, interrupts and Ctrl-C, appends and link swaps from
#         other threads, the analyzer from several threads, two batches on
#         one output): C++ tests, and Python tests through a TSan build of
#         the module (TSAN_CXX_TESTS, TSAN_PY_TESTS below).
#
#   bash scripts/sanitize.sh [asan|asan-all] [tsan]      (no argument: asan tsan)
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
common=(-G Ninja -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O0 -g1 -DNDEBUG" -DQUORVEX_BENCH=OFF)

# The C++ test programs of the asan stage (input readers, containment, the
# snapshot query's fused reads, the compare path). Building the library once more is
# most of a sanitizer stage's cost; the whole suite's test programs would
# double it, past CI's time budget on two cores (asan-all runs them all).
ASAN_TESTS=(batch_test batch_hostile_test io_test root_policy_test input_test image_test hdr_test json_test
            config_file_test integrity_test metadata_test meta_test inspect_test forensics_test media_test
            run_test compare_test flip_test batch_containment_test root_inputs_test video_decode_test
            embedding_index_test sha256_lanes_test media_fingerprints_test png_test image_blocks_test
            manifest_test localized_test heap_test threads_test)

# The data-parallel pool is the module's own code, so ThreadSanitizer sees
# every hand-over between its threads: the runs use every CPU, and the pool's
# threads share the work of the tests below. No suppressions are needed.
# The C++ tests that start threads of their own: the pool with many callers,
# batch workers and dispatch, interrupts and the memory budget under
# concurrency, appends from threads, links swapped by another thread, the
# analyzer section in a batch.
TSAN_CXX_TESTS=(
  "threads_test:ThreadPool.*"
  "batch_test:BatchWorker.*:BatchDispatch.*:BatchRun.*"
  "batch_hostile_test:*"
  "io_test:Append.*:CrashSafety.*"
  "root_policy_test:*"
  "media_test:AnalyzeMediaSection.*"
)
# The Python tests of the same: the analyzer from several threads, Ctrl-C
# during a batch, two batches on one output at once.
TSAN_PY_TESTS=(
  "python/tests/test_media.py::test_concurrent_calls_give_identical_records"
  "python/tests/test_batch_hostile.py::test_ctrl_c_stops_the_batch_and_leaves_it_resumable"
  "python/tests/test_batch_run.py::test_two_concurrent_calls_on_one_output"
)

for stage in "${stages[@]}"; do
  case "$stage" in
    asan|asan-all)
      cmake -S . -B build-asan "${common[@]}" -DQUORVEX_SANITIZE=ON -DQUORVEX_PYTHON=OFF
      export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp"
      if [ "$stage" = asan-all ]; then
        cmake --build build-asan -j "$jobs"
        ctest --test-dir build-asan --output-on-failure -j "$jobs" -E '^check_layers$'
      else
        cmake --build build-asan -j "$jobs" --target "${ASAN_TESTS[@]}"
        labels=$(IFS='|'; echo "${ASAN_TESTS[*]}")
        ctest --test-dir build-asan --output-on-failure -j "$jobs" -L "^($labels)\$"
      fi
      ;;
    tsan)
      cmake -S . -B build-tsan "${common[@]}" -DQUORVEX_TSAN=ON -DPython3_EXECUTABLE="$py"
      targets=(_native)
      for t in "${TSAN_CXX_TESTS[@]}"; do targets+=("${t%%:*}"); done
      cmake --build build-tsan -j "$jobs" --target "${targets[@]}"
      export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
      for t in "${TSAN_CXX_TESTS[@]}"; do
        echo "tsan: $t"
        "build-tsan/core/tests/${t%%:*}" --gtest_brief=1 "--gtest_filter=${t#*:}"
      done
      # The module's TSan runtime must be the first library of the process.
      LD_PRELOAD=$(g++ -print-file-name=libtsan.so) QUORVEX_PKG="$root/build-tsan/pkg" \
        "$py" -m pytest -q -p no:cacheprovider "${TSAN_PY_TESTS[@]}"
      ;;
    *) echo "usage: $0 [asan|asan-all] [tsan]" >&2; exit 2 ;;
  esac
done

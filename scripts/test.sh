#!/usr/bin/env bash
# Set-up, a format check, then every build and its tests: the plain build (run again with a block's
# threads shuffled between barriers), the sanitizer build (address, undefined; each suite also run
# whole, its tests in a shuffled order), the thread-sanitizer build of the simulated driver's and the
# device layer's suites, a bounded fuzz run and the check of the GPU module that the plain build made.
# Build folders are kept, so running it again is incremental.
# Environment: KAV_JOBS (parallel jobs, default: all cores), KAV_WERROR=1 (warnings are errors; CI sets
# it), KAV_FUZZ_SECONDS (fuzzing time, default 60), KAV_GPU_ARCHS (the GPU module's architectures).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh

bash scripts/setup.sh

run_ctest() {  # folder, then ctest's own arguments; prints the summary, or every failure in full
  local dir=$1; shift
  local log="$dir/ctest.log"
  if ctest --test-dir "$dir" -j "$kav_jobs" --output-on-failure "$@" >"$log" 2>&1; then
    grep -E 'tests passed|tests failed out of|Total Test time' "$log"
  else
    grep -v -E '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* +Passed ' "$log"
    echo "tests failed in $dir (log: $log)" >&2
    exit 1
  fi
}

echo "== format"
# The tree keeps the style of .clang-format; a file that drifted is named with its first difference.
git ls-files '*.cpp' '*.hpp' '*.h' '*.cu' '*.cuh' | xargs clang-format-14 --dry-run -Werror
echo "sources formatted"

echo "== build"
kav_configure build
kav_build build
echo "== tests"
run_ctest build
# A GPU runs a block's threads at once: the suite again with them in a shuffled order between barriers,
# so a word read and written between the same two barriers changes a result.
echo "== tests, threads of a block shuffled"
SIMGPU_FIBER_ORDER=shuffle:1 run_ctest build

echo "== sanitizer build (address, undefined)"
kav_configure build-asan -DKAV_SANITIZE=ON -DKAV_BENCH=OFF
kav_build build-asan
ASAN_OPTIONS=detect_leaks=1 run_ctest build-asan
# CTest runs one test per process; faults that show only when many tests share a process (at exit,
# in the leak checker) need each suite run whole as well. The whole runs take their tests in an order
# shuffled with a new seed each time, so a test that leaves state to the next one shows.
shuffle_seed=$((RANDOM % 99999 + 1))
echo "== sanitizer build, whole suites, shuffled with seed $shuffle_seed"
suites=0
for suite in build-asan/tests/*/*_test build-asan/tests/*/*_tests; do
  [ -x "$suite" ] || continue
  ASAN_OPTIONS=detect_leaks=1 "$suite" --gtest_brief=1 --gtest_shuffle --gtest_random_seed="$shuffle_seed" \
    >"$suite.log" 2>&1 || {
    tail -n 80 "$suite.log"
    echo "whole-suite run failed: $suite --gtest_shuffle --gtest_random_seed=$shuffle_seed (log: $suite.log)" >&2
    exit 1
  }
  suites=$((suites + 1))
done
echo "$suites suites passed whole"

echo "== thread sanitizer build (simulated driver and device layer)"
kav_configure build-tsan -DKAV_TSAN=ON -DKAV_BENCH=OFF
kav_build build-tsan --target thread_suites
suites=0
while read -r suite; do
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" "$suite" --gtest_brief=1 >"$suite.tsan.log" 2>&1 || {
    tail -n 80 "$suite.tsan.log"
    echo "thread sanitizer run failed: $suite (log: $suite.tsan.log)" >&2
    exit 1
  }
  suites=$((suites + 1))
done <build-tsan/tests/thread_suites.txt
echo "$suites suites passed under the thread sanitizer"

echo "== fuzz"
bash scripts/fuzz.sh "${KAV_FUZZ_SECONDS:-60}"

echo "== GPU module"
python3 scripts/gpu_module.py build

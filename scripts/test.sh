#!/usr/bin/env bash
# Set-up, build and every test suite: the plain build, the sanitizer build, the bounded fuzz run and the
# PTX build of the kernels. Build folders are kept, so running it again is incremental.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${KAV_JOBS:-$(nproc)}

bash scripts/setup.sh

configure() {  # folder, extra cmake arguments...
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
}

echo "== build"
configure build
cmake --build build -j "$jobs"
echo "== tests"
ctest --test-dir build -j "$jobs" --output-on-failure

echo "== sanitizer build (address, undefined)"
configure build-asan -DKAV_SANITIZE=ON -DKAV_BENCH=OFF
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build-asan -j "$jobs" --output-on-failure
# CTest runs one test per process; faults that show only when many tests share a process (at exit,
# in the leak checker) need each suite run whole as well.
echo "== sanitizer build, whole suites"
for suite in build-asan/tests/*/*_test build-asan/tests/*/*_tests; do
  [ -x "$suite" ] || continue
  ASAN_OPTIONS=detect_leaks=1 "$suite" --gtest_brief=1 >"$suite.log" 2>&1 || {
    tail -n 80 "$suite.log"
    echo "whole-suite run failed: $suite (log: $suite.log)" >&2
    exit 1
  }
  echo "passed: $suite"
done

if [ -x scripts/fuzz.sh ]; then
  echo "== fuzz"
  bash scripts/fuzz.sh "${KAV_FUZZ_SECONDS:-60}"
fi

if command -v nvcc >/dev/null && [ -x scripts/ptx.sh ]; then
  echo "== kernels to PTX"
  bash scripts/ptx.sh build/ptx
fi

#!/usr/bin/env bash
# Builds the libFuzzer targets in build-fuzz and runs each for the given number of seconds (default 60).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
. scripts/common.sh

kav_configure build-fuzz -DKAV_FUZZ=ON -DKAV_BENCH=OFF
kav_build build-fuzz --target hyperparameters_fuzz

# New inputs go to a scratch corpus so that the seeds in the repository stay as they are.
work=build-fuzz/corpus/hyperparameters
mkdir -p "$work"
# libFuzzer's progress lines go to a log; the summary, or the log's end on a finding, is printed.
log=build-fuzz/hyperparameters_fuzz.log
if ASAN_OPTIONS=detect_leaks=1 build-fuzz/fuzz/hyperparameters_fuzz \
  -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix=build-fuzz/ \
  -dict=fuzz/hyperparameters.dict "$work" fuzz/corpus/hyperparameters >"$log" 2>&1; then
  grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$log" || tail -n 5 "$log"
else
  status=$?
  tail -n 60 "$log"
  echo "fuzz: hyperparameters_fuzz failed with status $status (log: $log)" >&2
  exit "$status"
fi

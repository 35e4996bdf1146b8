#!/usr/bin/env bash
# Builds the fuzz targets and runs each for SECONDS (default 20) on a fresh
# corpus. Any crash fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
cmake --preset fuzz >/dev/null
cmake --build build/fuzz --target fuzzers
for f in normalize_fuzz relay_list_fuzz form_fuzz machine_number_fuzz; do
  corpus=build/fuzz/corpus/$f
  mkdir -p "$corpus"
  echo "--- $f for ${seconds}s"
  log=build/fuzz/$f.log
  if ! build/fuzz/fuzz/$f -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix=build/fuzz/ "$corpus" >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "$f failed"
    exit 1
  fi
  grep -E "stat::number_of_executed_units" "$log"
done

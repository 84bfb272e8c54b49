#!/usr/bin/env bash
# Runs one fuzz target for a fixed time from its seeds:
#   tests/fuzz/run.sh TARGET SECONDS SEEDS WORK
# New inputs go to WORK (never into the seeds); a crash leaves its input there
# as crash-* and fails. A fixed seed makes a short run repeat itself.
set -euo pipefail
target=$1 seconds=$2 seeds=$3 work=$4
mkdir -p "$work"
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=0:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
exec "$target" -seed="${FUZZ_SEED:-1}" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=2048 \
    -max_len=65536 -print_final_stats=1 -artifact_prefix="$work/" "$work" "$seeds"

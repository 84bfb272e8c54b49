#!/usr/bin/env bash
# Runs every fuzz target at once for SECONDS each (make fuzz):
#   tests/fuzz/all.sh FUZZ_BUILD_DIR SECONDS
# Each keeps what it found in FUZZ_BUILD_DIR/work/TARGET for the next run; a
# crash's input is left there as crash-* and its report in TARGET.log.
set -uo pipefail
dir=$1 seconds=$2
here=$(cd "$(dirname "$0")" && pwd)
targets=(elf_loader key_script fault_option window_events gdb_packets)
pids=()
for t in "${targets[@]}"; do
  "$here/run.sh" "$dir/fuzz_$t" "$seconds" "$here/corpus/$t" "$dir/work/$t" > "$dir/$t.log" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    echo "fuzz $t: clean, $(grep -o 'stat::number_of_executed_units: *[0-9]*' "$dir/$t.log" | grep -o '[0-9]*$') inputs in ${seconds} s"
  else
    echo "fuzz $t: FAILED, see $dir/$t.log and $dir/work/$t/crash-*"
    failed=1
  fi
done
exit $failed

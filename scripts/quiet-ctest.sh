#!/usr/bin/env bash
# Filters ctest's output for `make test`: the lines of passing tests go, a
# failure's lines and the summary stay. On a terminal a one-line count shows
# how far the run is.
set -uo pipefail
tty=false
[ -t 2 ] && tty=true
start='^ *Start +[0-9]+:'
passed='^ *[0-9]+/[0-9]+ +Test +#[0-9]+:.*(Passed|Skipped) +[0-9.]+ sec$'
while IFS= read -r line; do
  [[ $line =~ $start ]] && continue
  if [[ $line =~ $passed ]]; then
    $tty && printf '\r%s tests\033[K' "${line%%/*}" >&2
    continue
  fi
  $tty && printf '\r\033[K' >&2
  printf '%s\n' "$line"
done

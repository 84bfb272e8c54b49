#!/usr/bin/env bash
# `make help` succeeds and names every target and every variable the Makefile has.
set -euo pipefail
src=$1
help=$(env -u MAKEFLAGS -u MAKELEVEL -u MFLAGS make -s -C "$src" help)
targets=$(sed -n 's/^\.PHONY://p' "$src/Makefile" | tr -d '\\' ; sed -n '/^\.PHONY:.*\\$/,/^[^\t ]/{/^\t/p}' "$src/Makefile")
variables=$(sed -n 's/^\([A-Z_][A-Z0-9_]*\) ?=.*/\1/p' "$src/Makefile")
missing=()
for t in $targets; do
  grep -q "^  $t " <<< "$help" || missing+=("target $t")
done
for v in $variables; do
  grep -q "$v=" <<< "$help" || missing+=("variable $v")
done
[ $(wc -w <<< "$targets") -gt 10 ] || { echo "read no targets from the Makefile" >&2; exit 1; }
if [ ${#missing[@]} -gt 0 ]; then
  echo "make help does not name: ${missing[*]}" >&2
  exit 1
fi

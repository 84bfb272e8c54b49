#!/usr/bin/env bash
# The scenario suite on the real image with --coverage, merged with lcov and
# rendered with genhtml: OUT/index.html. Usage: scripts/coverage.sh [OUT]
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-out/coverage}
emu=build/host/wavegen-emu
image=build/chip/wavegen.elf
for tool in lcov genhtml; do
  command -v "$tool" > /dev/null || { echo "coverage: needs $tool (scripts/install-deps.sh installs it)" >&2; exit 2; }
done
rm -rf "$out"
mkdir -p "$out/runs"
failed=0
merge=()
for keys in tests/scenarios/*.keys; do
  name=$(basename "$keys" .keys)
  if ! "$emu" --image "$image" --keys "$keys" --quiet --coverage "$out/runs/$name.info"; then
    echo "coverage: $keys failed (its coverage still counts)" >&2
    failed=1
  fi
  merge+=(-a "$out/runs/$name.info")
done
lcov --quiet "${merge[@]}" -o "$out/all.info"
# The project's own sources: not the C library's, the compiler's run-time or headers.
lcov --quiet --extract "$out/all.info" "$PWD/*" -o "$out/wavegen.info"
genhtml --quiet --demangle-cpp --title "wavegen image: scenario suite" "$out/wavegen.info" -o "$out"
lcov --summary "$out/wavegen.info" 2>&1 | grep -E "lines|functions"
echo "coverage: $out/index.html"
exit $failed

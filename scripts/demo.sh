#!/usr/bin/env bash
# Runs the demo key script on the real image in the emulated board and leaves
# the screen, the scope picture, the trace, the state and the EEPROM in $1.
set -euo pipefail
out=${1:-out/demo}
mkdir -p "$out"
root=$(cd "$(dirname "$0")/.." && pwd)
emu=$root/build/host/wavegen-emu
# The x2 screen comes from the same scenario run again from the same EEPROM,
# so it shows the end of the demo too (the runs are deterministic).
start=$(mktemp -d)
trap 'rm -rf "$start"' EXIT
if [ -f "$out/eeprom.bin" ]; then cp "$out/eeprom.bin" "$start/eeprom.bin"; fi
"$emu" --quiet --image "$root/build/chip/wavegen.elf" --eeprom "$out/eeprom.bin" --keys "$root/scripts/demo.keys" \
  --screen "$out/screen.png" --scope "$out/scope.png" --trace "$out/trace.csv" --state > "$out/state.json"
"$emu" --quiet --image "$root/build/chip/wavegen.elf" --eeprom "$start/eeprom.bin" --keys "$root/scripts/demo.keys" \
  --screen "$out/screen-x2.png" --scale 2 > /dev/null
echo "demo: wrote $out/screen.png, $out/screen-x2.png, $out/scope.png, $out/trace.csv, $out/state.json, $out/eeprom.bin"
echo "demo: open $out/scope.png (both outputs) and $out/screen-x2.png (the panel); try it live with"
echo "      build/host/wavegen-emu --window"

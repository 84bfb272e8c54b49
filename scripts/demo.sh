#!/usr/bin/env bash
# Runs the demo key script on the real image in the emulated board and leaves
# the screen, the scope picture, the trace, the state and the EEPROM in $1.
set -euo pipefail
out=${1:-out/demo}
mkdir -p "$out"
root=$(cd "$(dirname "$0")/.." && pwd)
emu=$root/build/host/wavegen-emu
"$emu" --image "$root/build/chip/wavegen.elf" --eeprom "$out/eeprom.bin" --keys "$root/scripts/demo.keys" \
  --screen "$out/screen.png" --scope "$out/scope.png" --trace "$out/trace.csv" --state > "$out/state.json"
"$emu" --image "$root/build/chip/wavegen.elf" --eeprom "$out/eeprom.bin" --ms 3000 --screen "$out/screen-x2.png" --scale 2 > /dev/null
echo "demo: wrote $out/screen.png, $out/screen-x2.png, $out/scope.png, $out/trace.csv, $out/state.json, $out/eeprom.bin"

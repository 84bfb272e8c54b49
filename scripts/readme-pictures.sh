#!/usr/bin/env bash
# Draws the pictures in docs/ with the host runner (make pictures).
#   scripts/readme-pictures.sh [DIR]    write them to DIR (default docs/)
#   scripts/readme-pictures.sh --check  draw them anew and compare, byte for byte, with docs/
# WAVEGEN_SIM names another wavegen-sim (default build/host/wavegen-sim).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
sim=${WAVEGEN_SIM:-$root/build/host/wavegen-sim}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
check=false
out=$root/docs
if [ "${1:-}" = "--check" ]; then
  check=true
  out=$tmp/pictures
  mkdir -p "$out"
elif [ -n "${1:-}" ]; then
  out=$1
fi
pictures=(page-wave.png page-pwm.png scope.png window.png)

printf 'wait 3000\ntap next*2\n' > "$tmp/wave.keys"
printf 'wait 3000\ntap page\ntap next*3\n' > "$tmp/pwm.keys"
"$sim" --quiet --no-eeprom --keys "$tmp/wave.keys" --screen "$out/page-wave.png" --scale 2
"$sim" --quiet --no-eeprom --keys "$tmp/pwm.keys" --screen "$out/page-pwm.png" --scale 2
"$sim" --quiet --no-eeprom --keys "$tmp/wave.keys" --scope "$out/scope.png"
# The front-panel window, headless: NEXT, then UP (sawtooth), SPARE held by the mouse at the end.
printf '3000 keydown Return\n3200 keyup Return\n3350 keydown Up\n3550 keyup Up\n4300 mousedown 354 540\n' > "$tmp/window.events"
SDL_VIDEODRIVER=offscreen "$sim" --quiet --no-eeprom --window --speed max --ms 4400 \
  --window-events "$tmp/window.events" --window-shot "$out/window.png"

if $check; then
  stale=()
  for p in "${pictures[@]}"; do
    cmp -s "$out/$p" "$root/docs/$p" || stale+=("docs/$p")
  done
  if [ ${#stale[@]} -gt 0 ]; then
    echo "readme-pictures: ${stale[*]} differ from what the runner draws now (make pictures redraws them)" >&2
    exit 1
  fi
  echo "readme-pictures: ${pictures[*]} are what the runner draws"
fi

#!/usr/bin/env bash
# Draws the README's pictures of the two pages with the host runner.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
sim=$root/build/host/wavegen-sim
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
printf 'wait 3000\ntap next*2\n' > "$tmp/wave.keys"
printf 'wait 3000\ntap page\ntap next*3\n' > "$tmp/pwm.keys"
"$sim" --no-eeprom --keys "$tmp/wave.keys" --screen "$root/docs/page-wave.png" --scale 2
"$sim" --no-eeprom --keys "$tmp/pwm.keys" --screen "$root/docs/page-pwm.png" --scale 2
"$sim" --no-eeprom --keys "$tmp/wave.keys" --scope "$root/docs/scope.png"
# The front-panel window, headless: NEXT, then UP (sawtooth), SPARE held by the mouse at the end.
printf '3000 keydown Return\n3200 keyup Return\n3350 keydown Up\n3550 keyup Up\n4300 mousedown 354 540\n' > "$tmp/window.events"
SDL_VIDEODRIVER=offscreen "$sim" --no-eeprom --window --speed max --ms 4400 --window-events "$tmp/window.events" \
  --window-shot "$root/docs/window.png"

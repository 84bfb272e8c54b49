#!/usr/bin/env bash
# `make install DESTDIR=... PREFIX=/usr` puts every file where the README says,
# and the installed runners run from there. (install-files: the install without
# its builds, which ctest must not redo while other tests run the programs.)
set -euo pipefail
src=$1
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
env -u MAKEFLAGS -u MAKELEVEL -u MFLAGS make -s -C "$src" install-files DESTDIR="$stage" PREFIX=/usr > /dev/null
root=$stage/usr
fail=0
for f in bin/wavegen-sim bin/wavegen-emu bin/wavegen-robust; do
  [ -x "$root/$f" ] || { echo "not installed (or not executable): $f" >&2; fail=1; }
done
for f in share/man/man1/wavegen-sim.1 share/man/man1/wavegen-emu.1 share/man/man1/wavegen-robust.1 \
         share/wavegen/wavegen.elf share/wavegen/wavegen.bin share/wavegen/wavegen.hex share/wavegen/setstore.o \
         share/bash-completion/completions/wavegen-sim share/bash-completion/completions/wavegen-emu \
         share/bash-completion/completions/wavegen-robust; do
  [ -s "$root/$f" ] || { echo "not installed: $f" >&2; fail=1; }
done
[ $fail -eq 0 ] || exit 1
cmp -s "$root/share/wavegen/wavegen.elf" "$src/build/chip/wavegen.elf" || { echo "the installed image is not the build's" >&2; exit 1; }
# The installed emulator finds the installed image without --image.
"$root/bin/wavegen-emu" --no-eeprom --ms 3000 --state | grep -q '"t_ms":3000' || { echo "installed wavegen-emu did not run" >&2; exit 1; }
man -l "$root/share/man/man1/wavegen-emu.1" 2> /dev/null | grep -q -- '--image' || { echo "the man page lacks --image" >&2; exit 1; }

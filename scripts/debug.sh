#!/usr/bin/env bash
# The board through OpenOCD (an ST-Link on an STM32F0), and the same debugger
# on the emulated image:
#   scripts/debug.sh flash ELF                  program ELF, verify it, reset the board
#   scripts/debug.sh debug ELF                  gdb-multiarch on the board, halted at reset
#   scripts/debug.sh debug-emu ELF EMU [ARGS]   gdb-multiarch on EMU --gdb (wavegen-emu), halted at reset
# OPENOCD_INTERFACE and OPENOCD_TARGET choose other OpenOCD configuration files.
set -euo pipefail
interface=${OPENOCD_INTERFACE:-interface/stlink.cfg}
target=${OPENOCD_TARGET:-target/stm32f0x.cfg}
board_port=${OPENOCD_GDB_PORT:-3333}

usage() {
    sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
}
[ $# -ge 2 ] || usage
what=$1
elf=$2
shift 2
if [ ! -f "$elf" ]; then
    echo "debug.sh: no image at $elf (make chip builds it)" >&2
    exit 2
fi

case "$what" in
flash)
    echo "flash: $elf into the STM32F0 ($target) through $interface"
    exec openocd -f "$interface" -f "$target" -c "program {$elf} verify reset exit"
    ;;
debug)
    echo "debug: $elf on the STM32F0 ($target) through $interface, gdb on localhost:$board_port"
    log=$(mktemp)
    openocd -f "$interface" -f "$target" -c "gdb_port $board_port" > "$log" 2>&1 &
    openocd_pid=$!
    trap 'kill $openocd_pid 2> /dev/null || true; rm -f "$log"' EXIT
    # Until OpenOCD serves gdb, or gives up (no probe, no target).
    for _ in $(seq 100); do
        grep -q "Listening on port $board_port for gdb" "$log" && break
        if ! kill -0 $openocd_pid 2> /dev/null; then
            cat "$log" >&2
            wait $openocd_pid || exit $?
            exit 1
        fi
        sleep 0.1
    done
    gdb-multiarch "$elf" -ex "target extended-remote localhost:$board_port" -ex "monitor reset halt"
    ;;
debug-emu)
    [ $# -ge 1 ] || usage
    emu=$1
    shift
    log=$(mktemp)
    "$emu" --image "$elf" --gdb 0 "$@" 2> >(tee "$log" >&2) &
    emu_pid=$!
    trap 'kill $emu_pid 2> /dev/null || true; rm -f "$log"' EXIT
    port=
    for _ in $(seq 100); do
        port=$(sed -n 's/.*waiting for gdb on localhost:\([0-9]*\).*/\1/p' "$log")
        [ -n "$port" ] && break
        if ! kill -0 $emu_pid 2> /dev/null; then
            wait $emu_pid || exit $?
            exit 1
        fi
        sleep 0.1
    done
    [ -n "$port" ] || { echo "debug.sh: $emu did not start its gdb server" >&2; exit 1; }
    gdb-multiarch "$elf" -ex "target remote localhost:$port"
    # Quitting gdb ends the run; its outputs are written before it exits.
    wait $emu_pid || exit $?
    ;;
*)
    usage
    ;;
esac

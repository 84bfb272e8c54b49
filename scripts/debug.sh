#!/usr/bin/env bash
# The board through OpenOCD (an ST-Link on an STM32F0), and the same debugger
# on the emulated image:
#   scripts/debug.sh flash ELF                  program ELF, verify it, reset the board
#   scripts/debug.sh debug ELF                  gdb-multiarch on the board, halted at reset
#   scripts/debug.sh debug-emu ELF EMU [ARGS]   gdb-multiarch on EMU --gdb (wavegen-emu), halted at reset
# Both serve gdb on localhost:3333 (OPENOCD_GDB_PORT), so one gdb script runs on
# either: with GDB_ARGS (e.g. GDB_ARGS="-x board.gdb", a script that connects
# itself) gdb-multiarch gets those instead of the connection and the reset.
# debug-emu writes the run's end state to DEBUG_STATE (build/debug-emu-state.json)
# and the runner's messages to DEBUG_LOG (build/debug-emu.log), not into gdb's terminal.
# OPENOCD_INTERFACE and OPENOCD_TARGET choose other OpenOCD configuration files.
set -euo pipefail
interface=${OPENOCD_INTERFACE:-interface/stlink.cfg}
target=${OPENOCD_TARGET:-target/stm32f0x.cfg}
board_port=${OPENOCD_GDB_PORT:-3333}

usage() {
    sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//' >&2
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
    if [ -n "${GDB_ARGS:-}" ]; then
        # shellcheck disable=SC2086
        gdb-multiarch "$elf" $GDB_ARGS
    else
        gdb-multiarch "$elf" -ex "target extended-remote localhost:$board_port" -ex "monitor reset halt"
    fi
    ;;
debug-emu)
    [ $# -ge 1 ] || usage
    emu=$1
    shift
    state=${DEBUG_STATE:-build/debug-emu-state.json}
    log=${DEBUG_LOG:-build/debug-emu.log}
    mkdir -p "$(dirname "$state")" "$(dirname "$log")"
    with_state=--state
    for a in "$@"; do [ "$a" = --state ] && with_state=; done
    # shellcheck disable=SC2086
    "$emu" --image "$elf" --gdb "$board_port" $with_state "$@" > "$state" 2> "$log" &
    emu_pid=$!
    trap 'kill $emu_pid 2> /dev/null || true' EXIT
    port=
    for _ in $(seq 100); do
        port=$(sed -n 's/.*waiting for gdb on localhost:\([0-9]*\).*/\1/p' "$log")
        [ -n "$port" ] && break
        if ! kill -0 $emu_pid 2> /dev/null; then
            cat "$log" >&2
            wait $emu_pid || exit $?
            exit 1
        fi
        sleep 0.1
    done
    [ -n "$port" ] || { cat "$log" >&2; echo "debug.sh: $emu did not start its gdb server" >&2; exit 1; }
    echo "debug-emu: $elf on $emu, gdb on localhost:$port (runner messages in $log)"
    if [ -n "${GDB_ARGS:-}" ]; then
        # shellcheck disable=SC2086
        gdb-multiarch "$elf" $GDB_ARGS || true
    else
        gdb-multiarch "$elf" -ex "target extended-remote localhost:$port" -ex "monitor reset halt" || true
    fi
    # Leaving gdb leaves the board running, as on the bench: the run ends
    # here, with its outputs written.
    kill -TERM $emu_pid 2> /dev/null || true
    status=0
    wait $emu_pid || status=$?
    trap - EXIT
    echo "debug-emu: end state in $state"
    # A run ended by the signal above ended as asked.
    [ "$status" -eq 143 ] && status=0
    exit "$status"
    ;;
*)
    usage
    ;;
esac

# bash completion for wavegen-sim, wavegen-emu and wavegen-robust: the
# options come from the program's own --help, so they are never out of date.
_wavegen() {
    local cur prev
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    case "$prev" in
    --engine) COMPREPLY=($(compgen -W "own unicorn" -- "$cur")); return ;;
    --runner) COMPREPLY=($(compgen -W "sim emu both" -- "$cur")); return ;;
    --speed) COMPREPLY=($(compgen -W "0.5 1 2 5 10 max" -- "$cur")); return ;;
    --fault)
        COMPREPLY=($(compgen -W "i2c-nack: i2c-stuck: power-cut:write= power-cut:ms= spi-stall: dac-underrun: hsi48-dead bounce:" -- "$cur"))
        compopt -o nospace 2> /dev/null
        return ;;
    --image) COMPREPLY=($(compgen -f -X '!*.elf' -- "$cur")); compopt -o filenames -o plusdirs 2> /dev/null; return ;;
    --keys) COMPREPLY=($(compgen -f -X '!*.keys' -- "$cur")); compopt -o filenames -o plusdirs 2> /dev/null; return ;;
    --eeprom | --screen | --scope | --trace | --vcd | --window-events | --window-shot | --junit | --coverage | --timeline)
        COMPREPLY=($(compgen -f -- "$cur")); compopt -o filenames 2> /dev/null; return ;;
    --ms | --scale | --vcd-from | --timeline-from | --gdb | --seed | --cases | --jobs | --case | --timeout) return ;;
    esac
    if [[ $cur == -* || -z $cur ]]; then
        local opts
        opts=$("${COMP_WORDS[0]}" --help 2> /dev/null | sed -n 's/^  \(--[a-z0-9-]*\).*/\1/p')
        COMPREPLY=($(compgen -W "$opts" -- "$cur"))
    fi
}
complete -F _wavegen wavegen-sim wavegen-emu wavegen-robust

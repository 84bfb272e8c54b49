@ A conditional branch: taken (KIND 1, to the next instruction), not taken
@ (KIND 0) and, for comparison, the unconditional branch (KIND 2) and a
@ taken one further on (KIND 3). Taken it is 3 cycles wherever it lands.
    .include "core.inc"
    vectors reset

    .thumb_func
reset:
    movs r0, #0
    cmp r0, #0
    .if KIND == 0
    bne 1f
    .elseif KIND == 1
    beq 1f
    .elseif KIND == 2
    b 1f
    .else
    beq 2f
    .endif
1:
    nop
    nop
2:
    b done

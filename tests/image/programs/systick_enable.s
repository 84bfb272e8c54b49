@ SysTick cleared, then enabled on the core clock: it wraps to RELOAD on
@ the clock after the enable and counts from there; reads in the same
@ straight run see it counting.
    .include "core.inc"
    vectors reset

    .thumb_func
reset:
    ldr r7, =RES
    ldr r0, =SYST_CSR
    ldr r1, =SYST_CVR
    ldr r2, =SYST_RVR
    ldr r3, =1000
    str r3, [r2]
    str r3, [r1]                 @ any write clears the counter
    movs r3, #5                  @ enable, the core clock, no interrupt
    str r3, [r0]
    ldr r4, [r1]                 @ right after
    .rept 12
    nop
    .endr
    ldr r5, [r1]                 @ a dozen cycles later
    b next
next:
    ldr r6, [r1]                 @ in the next block
    res 0, r4
    res 1, r5
    res 2, r6
    b done
    .pool

@ SysTick falls due in the middle of a long straight run (one block of
@ adds): the interrupt is taken at the instruction boundary where it does,
@ not at the end of its block.
    .include "core.inc"
    vectors reset, systick=tick

    .thumb_func
reset:
    ldr r7, =RES
    ldr r1, =SYST_CVR
    ldr r0, =SYST_RVR
    ldr r2, =RELOAD
    str r2, [r0]
    str r2, [r1]
    ldr r0, =SYST_CSR
    movs r2, #7                  @ enable, interrupt, the core clock
    movs r3, #0
    str r2, [r0]
    b run
run:
    .rept 300
    adds r3, #1
    .endr
    b done

    .thumb_func
tick:
    ldr r0, =SYST_CSR
    movs r1, #0
    str r1, [r0]                 @ once
    mov r0, sp
    ldr r1, [r0, #12]            @ the stacked r3: adds run before the interrupt
    res 0, r1
    ldr r1, [r0, #24]
    res 1, r1
    bx lr
    .pool

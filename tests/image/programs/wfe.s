@ The event register: sev then wfe runs on; wfe with it clear sleeps until
@ SysTick is taken; an exception's entry and return set it; wfi wakes on a
@ SysTick PRIMASK holds back without taking it; with SCR.SEVONPEND a masked
@ interrupt that becomes pending wakes wfe.
    .include "core.inc"
    vectors reset, systick=tick

    .thumb_func
reset:
    ldr r7, =RES
    movs r6, #0                  @ ticks taken
    ldr r1, =SYST_CVR
    ldr r0, =SYST_RVR
    ldr r2, =9999
    str r2, [r0]
    str r2, [r1]                 @ clears the counter
    ldr r0, =SYST_CSR
    movs r2, #7                  @ enable, interrupt, the core clock
    str r2, [r0]
    sev
    wfe                          @ runs on: the event was set
    res 0, r6
    wfe                          @ sleeps until the first tick
    res 1, r6
    wfe                          @ runs on: the tick's return set the event
    res 2, r6
    ldr r3, [r1]
    res 3, r3                    @ still early in the second period
    cpsid i
    wfi                          @ wakes on the second tick, not taken
    res 4, r6
    cpsie i                      @ taken here
    isb
    res 5, r6
    ldr r0, =SCR
    movs r2, #16                 @ SEVONPEND
    str r2, [r0]
    cpsid i
    sev
    wfe                          @ takes the event the sev left
    wfe                          @ sleeps: woken by the third tick becoming pending
    res 6, r6
    cpsie i
    isb
    res 8, r6
    b done

    .thumb_func
tick:
    adds r6, #1
    bx lr
    .pool

@ EXC_RETURN values the core refuses: a reserved value (VALUE), by bx or
@ pop {pc} (POP), from SVCall entered from thread mode; 0xFFFFFFF1 there
@ (handler mode with none to return to); and 0xFFFFFFF9 from PendSV while
@ SVCall is still active under it (NESTED). Each takes a HardFault in
@ handler mode that stacks the value as its return address.
    .include "core.inc"
    vectors reset, hardfault=fault_handler, svcall=svc_handler, pendsv=pendsv_handler

    .thumb_func
reset:
    ldr r7, =RES
    .if NESTED
    ldr r0, =SHPR2               @ SVCall at priority 3, PendSV at 0
    ldr r1, =0xC0000000
    str r1, [r0]
    .endif
    svc #0
    b unexpected

    .thumb_func
svc_handler:
    .if NESTED
    ldr r0, =ICSR
    ldr r1, =1 << 28             @ PENDSVSET: taken at once
    str r1, [r0]
    b unexpected
    .else
    ldr r0, =VALUE
    .if POP
    push {r0}
    pop {pc}
    .else
    bx r0
    .endif
    .endif

    .thumb_func
pendsv_handler:
    ldr r0, =0xFFFFFFF9
    bx r0

    .thumb_func
fault_handler:
    mov r0, lr
    res 0, r0
    mrs r0, ipsr
    res 1, r0
    mov r0, sp
    res 2, r0
    ldr r0, [r0, #24]
    res 3, r0
    b done
    .pool

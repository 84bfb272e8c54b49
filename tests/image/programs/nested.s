@ An svc inside SVCall is at its own priority: it escalates to HardFault,
@ entered from handler mode (EXC_RETURN 0xFFFFFFF1) on the main stack; its
@ return goes back into SVCall, and SVCall's back to thread mode.
    .include "core.inc"
    vectors reset, hardfault=fault_handler, svcall=svc_handler

    .thumb_func
reset:
    ldr r7, =RES
    svc #0
    movs r0, #1
    res 9, r0
    b done

    .thumb_func
svc_handler:
    mov r0, lr
    res 0, r0
    svc #1
after_nested:
    mov r0, lr
    res 3, r0
    mrs r0, ipsr
    res 6, r0
    bx lr

    .thumb_func
fault_handler:
    mov r0, lr
    res 1, r0
    mrs r0, ipsr
    res 2, r0
    mov r0, sp
    res 4, r0
    ldr r0, [r0, #24]
    res 5, r0
    bx lr
    .pool

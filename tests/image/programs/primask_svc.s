@ An svc with PRIMASK set cannot be taken at SVCall's priority: HardFault
@ runs instead, and SVCall never.
    .include "core.inc"
    vectors reset, hardfault=fault_handler, svcall=svc_handler

    .thumb_func
reset:
    ldr r7, =RES
    cpsid i
    svc #0
    mrs r0, primask
    res 3, r0
    b done

    .thumb_func
svc_handler:
    movs r0, #1
    res 0, r0
    bx lr

    .thumb_func
fault_handler:
    mov r0, lr
    res 1, r0
    mrs r0, ipsr
    res 2, r0
    bx lr
    .pool

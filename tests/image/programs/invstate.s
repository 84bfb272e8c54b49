@ SVCall's vector has bit 0 clear: its handler's first instruction takes an
@ INVSTATE HardFault, in handler mode, the stacked xPSR with T clear.
    .include "core.inc"
    vectors reset, hardfault=fault_handler, svcall=arm_handler

    .thumb_func
reset:
    ldr r7, =RES
    svc #0
    b unexpected

arm_handler:                     @ a plain label: the vector has bit 0 clear
    movs r0, #1
    res 5, r0
    b unexpected

    .thumb_func
fault_handler:
    mov r0, lr
    res 0, r0
    mrs r0, ipsr
    res 1, r0
    mov r0, sp
    ldr r1, [r0, #24]
    res 2, r1
    ldr r1, [r0, #28]
    res 3, r1
    b done
    .pool

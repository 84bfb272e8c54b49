@ SVC from thread mode on the main stack: the frame, EXC_RETURN 0xFFFFFFF9,
@ handler mode on the main stack, the registers back after bx lr.
    .include "core.inc"
    vectors reset, svcall=svc_handler

    .thumb_func
reset:
    ldr r7, =RES
    movs r0, #10
    movs r1, #11
    movs r2, #12
    movs r3, #13
    ldr r4, =0x12121212
    mov r12, r4
    ldr r4, =0x0E0E0E0E
    mov lr, r4
    movs r4, #0
    cmp r4, #0                  @ Z and C set: xPSR 0x61000000
    svc #5
after_svc:
    mrs r5, control
    res 5, r5
    mov r5, sp
    res 6, r5
    b done

    .thumb_func
svc_handler:
    mov r0, lr
    res 0, r0
    mrs r0, control
    res 1, r0
    mrs r0, msp
    res 2, r0
    mrs r0, psp
    res 3, r0
    mrs r0, ipsr
    res 4, r0
    bx lr
    .pool

@ SVC from thread mode on the process stack: the frame on the process
@ stack, EXC_RETURN 0xFFFFFFFD, the handler on the main stack with SPSEL
@ clear, and back on the process stack after bx lr.
    .include "core.inc"
    vectors reset, svcall=svc_handler

    .thumb_func
reset:
    ldr r7, =RES
    ldr r0, =PSP_TOP
    msr psp, r0
    movs r0, #2
    msr control, r0
    isb
    mov r0, sp
    res 7, r0
    movs r0, #20
    movs r1, #21
    svc #1
    mrs r5, control
    res 5, r5
    mov r5, sp
    res 6, r5
    mrs r5, msp
    res 8, r5
    b done

    .thumb_func
svc_handler:
    mov r0, lr
    res 0, r0
    mrs r0, control
    res 1, r0
    mov r0, sp
    res 2, r0
    mrs r0, psp
    res 3, r0
    mrs r0, ipsr
    res 4, r0
    bx lr
    .pool

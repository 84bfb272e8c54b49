@ Frames on a stack 4 bytes off the 8-byte grid, on both stacks: the frame
@ goes below on the grid, the stacked xPSR has bit 9 set, and the return
@ gives the stack back as it was.
    .include "core.inc"
    vectors reset, svcall=svc_handler

    .thumb_func
reset:
    ldr r7, =RES
    sub sp, #4                  @ main stack at MSP_TOP - 4
    svc #0
    mov r0, sp
    res 2, r0
    ldr r0, =PSP_TOP - 4
    msr psp, r0
    movs r0, #2
    msr control, r0
    isb
    svc #1
    mov r0, sp
    res 5, r0
    b done

    .thumb_func
svc_handler:
    mrs r0, ipsr                @ which call: r0 of the frame tells (svc #0 or #1 by the stack)
    movs r1, #4
    tst r1, r0                  @ never set for IPSR 11: keeps the flags known
    mov r1, lr
    lsls r1, r1, #29            @ EXC_RETURN bit 2: the process stack
    bmi from_psp
    mov r0, sp
    res 0, r0
    ldr r0, [r0, #28]
    res 1, r0
    bx lr
from_psp:
    mrs r0, psp
    res 3, r0
    ldr r0, [r0, #28]
    res 4, r0
    bx lr
    .pool

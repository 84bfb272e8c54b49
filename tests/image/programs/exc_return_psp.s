@ A handler entered from the main stack builds a frame on the process stack
@ and returns with 0xFFFFFFFD: thread mode on the process stack, from that
@ frame (the main stack keeps the frame it was entered with).
    .include "core.inc"
    vectors reset, svcall=svc_handler

    .thumb_func
reset:
    ldr r7, =RES
    svc #0
    b unexpected

    .thumb_func
svc_handler:
    ldr r0, =PSP_TOP - 32
    movs r1, #0x21
    str r1, [r0, #0]
    movs r1, #0x22
    str r1, [r0, #4]
    movs r1, #0x23
    str r1, [r0, #8]
    movs r1, #0x24
    str r1, [r0, #12]
    movs r1, #0x2C
    str r1, [r0, #16]
    ldr r1, =0x0000002F
    str r1, [r0, #20]
    ldr r1, =on_psp
    str r1, [r0, #24]
    ldr r1, =0x81000000
    str r1, [r0, #28]
    msr psp, r0
    ldr r0, =0xFFFFFFFD
    bx r0

on_psp:                          @ a plain label: the stacked PC has bit 0 clear
    mrs r5, control
    res 0, r5
    mov r5, sp
    res 1, r5
    mrs r5, msp
    res 2, r5
    mrs r5, ipsr
    res 3, r5
    b done
    .pool

@ What msr keeps: MSP and PSP without bits 1:0, APSR without Q (this core
@ has none), CONTROL with SPSEL alone.
    .include "core.inc"
    vectors reset

    .thumb_func
reset:
    ldr r7, =RES
    ldr r0, =0x20003003
    msr msp, r0
    mrs r1, msp
    res 0, r1
    ldr r0, =0x20001FFF
    msr psp, r0
    mrs r1, psp
    res 1, r1
    ldr r0, =0xF8000000
    msr apsr, r0
    mrs r1, apsr
    res 2, r1
    mrs r1, xpsr
    res 3, r1
    ldr r0, =0xFFFFFFFF
    msr control, r0
    mrs r1, control
    res 4, r1
    movs r0, #0
    msr control, r0
    b done
    .pool

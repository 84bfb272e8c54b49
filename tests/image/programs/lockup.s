@ A fault inside HardFault: lockup, and the run ends as a fault of the image.
    .include "core.inc"
    vectors reset, hardfault=fault_handler

    .thumb_func
reset:
    ldr r7, =RES
    cpsid i
    svc #0                       @ escalates: HardFault
    b unexpected

    .thumb_func
fault_handler:
    movs r0, #1
    res 0, r0
in_fault:
    udf #0
    b unexpected
    .pool

@ Exception return by pop {pc}, with the EXC_RETURN the handler pushed.
    .include "core.inc"
    vectors reset, svcall=svc_handler

    .thumb_func
reset:
    ldr r7, =RES
    movs r4, #44
    svc #0
    mov r0, sp
    res 1, r0
    res 2, r4
    b done

    .thumb_func
svc_handler:
    push {r4, lr}
    movs r4, #99
    mrs r0, ipsr
    res 0, r0
    pop {r4, pc}
    .pool

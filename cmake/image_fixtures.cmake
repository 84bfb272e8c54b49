# Small ARM test images for the emulated run's tests (tests/image/fixtures),
# built with the cross compiler into build/host/fixtures/.
find_program(ARM_GCC arm-none-eabi-gcc)
if(ARM_GCC AND TARGET image_tests)
    set(FIX_SRC ${CMAKE_SOURCE_DIR}/tests/image/fixtures)
    set(FIX_OUT ${CMAKE_BINARY_DIR}/fixtures)
    set(FIX_FLAGS -mcpu=cortex-m0 -mthumb -O1 -g -nostdlib -ffreestanding -Wall -Wextra -Werror
        -T ${FIX_SRC}/fixture.ld)
    set(FIX_COMMON ${FIX_SRC}/startup.c ${FIX_SRC}/fixture.h ${FIX_SRC}/fixture.ld)
    set(FIX_ELFS)
    # image_fixture(NAME SOURCE [DEFINES...])
    function(image_fixture name source)
        set(out ${FIX_OUT}/${name}.elf)
        list(TRANSFORM ARGN PREPEND -D OUTPUT_VARIABLE defs)
        add_custom_command(OUTPUT ${out}
            COMMAND ${CMAKE_COMMAND} -E make_directory ${FIX_OUT}
            COMMAND ${ARM_GCC} ${FIX_FLAGS} ${defs} ${FIX_SRC}/startup.c ${FIX_SRC}/${source} -o ${out}
            DEPENDS ${FIX_COMMON} ${FIX_SRC}/${source}
            COMMENT "test image ${name}.elf" VERBATIM)
        set(FIX_ELFS ${FIX_ELFS} ${out} PARENT_SCOPE)
    endfunction()
    image_fixture(exceptions exceptions.c)
    image_fixture(cycles cycles.c)
    image_fixture(ram_code ram_code.c)
    image_fixture(spi_poll spi_poll.c)
    image_fixture(fault_thumb2 faults.c FAULT=1)
    image_fixture(fault_unaligned faults.c FAULT=2)
    image_fixture(fault_flash_write faults.c FAULT=3)
    image_fixture(fault_unmapped faults.c FAULT=4)
    image_fixture(fault_peripheral faults.c FAULT=5)
    image_fixture(fault_undefined faults.c FAULT=6)
    image_fixture(fault_unhandled_irq faults.c FAULT=7)
    image_fixture(fault_stack_overflow faults.c FAULT=8)
    # The same fault without a symbol table.
    find_program(ARM_OBJCOPY arm-none-eabi-objcopy)
    add_custom_command(OUTPUT ${FIX_OUT}/fault_stripped.elf
        COMMAND ${ARM_OBJCOPY} --strip-all ${FIX_OUT}/fault_thumb2.elf ${FIX_OUT}/fault_stripped.elf
        DEPENDS ${FIX_OUT}/fault_thumb2.elf VERBATIM)
    list(APPEND FIX_ELFS ${FIX_OUT}/fault_stripped.elf)
    # The settings' field offsets the runner relies on, as the cross compiler lays them out.
    find_program(ARM_GXX arm-none-eabi-g++)
    set(layout_stamp ${FIX_OUT}/layout_check.o)
    add_custom_command(OUTPUT ${layout_stamp}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${FIX_OUT}
        COMMAND ${ARM_GXX} -mcpu=cortex-m0 -mthumb -std=c++20 -I${CMAKE_SOURCE_DIR} -c
                ${FIX_SRC}/layout_check.cpp -o ${layout_stamp}
        DEPENDS ${FIX_SRC}/layout_check.cpp ${CMAKE_SOURCE_DIR}/app/wave.hpp
        COMMENT "settings layout on the chip" VERBATIM)
    # The core's test programs (tests/image/programs), assembled and linked
    # by hand: program(NAME SOURCE [SYMBOL=VALUE...]).
    find_program(ARM_AS arm-none-eabi-as)
    find_program(ARM_LD arm-none-eabi-ld)
    set(PROG_SRC ${CMAKE_SOURCE_DIR}/tests/image/programs)
    function(program name source)
        set(obj ${FIX_OUT}/programs/${name}.o)
        set(out ${FIX_OUT}/programs/${name}.elf)
        set(syms)
        foreach(d IN LISTS ARGN)
            list(APPEND syms --defsym ${d})
        endforeach()
        add_custom_command(OUTPUT ${out}
            COMMAND ${CMAKE_COMMAND} -E make_directory ${FIX_OUT}/programs
            COMMAND ${ARM_AS} -mcpu=cortex-m0 -mthumb --fatal-warnings -I ${PROG_SRC} ${syms} ${PROG_SRC}/${source} -o ${obj}
            COMMAND ${ARM_LD} -T ${PROG_SRC}/programs.ld ${obj} -o ${out}
            DEPENDS ${PROG_SRC}/${source} ${PROG_SRC}/core.inc ${PROG_SRC}/programs.ld
            COMMENT "test program ${name}.elf" VERBATIM)
        set(FIX_ELFS ${FIX_ELFS} ${out} PARENT_SCOPE)
    endfunction()
    program(svc_msp svc_msp.s)
    program(svc_psp svc_psp.s)
    program(align align.s)
    program(nested nested.s)
    program(primask_svc primask_svc.s)
    program(exc_return_psp exc_return_psp.s)
    program(pop_pc pop_pc.s)
    program(reserved_bx bad_return.s VALUE=0xFFFFFFF5 POP=0 NESTED=0)
    program(reserved_pop bad_return.s VALUE=0xFFFFFFE9 POP=1 NESTED=0)
    program(reserved_low bad_return.s VALUE=0xF0000001 POP=0 NESTED=0)
    program(handler_none bad_return.s VALUE=0xFFFFFFF1 POP=0 NESTED=0)
    program(thread_nested bad_return.s VALUE=0 POP=0 NESTED=1)
    program(invstate invstate.s)
    program(lockup lockup.s)
    program(wfe wfe.s)
    program(msr msr.s)
    program(branch_not_taken branch.s KIND=0)
    program(branch_next branch.s KIND=1)
    program(branch_always branch.s KIND=2)
    program(branch_far branch.s KIND=3)
    program(latency_100 latency.s RELOAD=100)
    program(latency_201 latency.s RELOAD=201)
    program(systick_enable systick_enable.s)
    add_custom_target(image_fixtures ALL DEPENDS ${FIX_ELFS} ${layout_stamp})
    add_dependencies(image_tests image_fixtures)
    if(TARGET wavegen-emu)
        add_dependencies(image_tests wavegen-emu)
    endif()
endif()

# Man pages of the runners, made from their --help and --version by help2man
# (Debian's help2man); installed by `make install`.
find_program(HELP2MAN help2man)
if(HELP2MAN AND TARGET wavegen-sim AND TARGET wavegen-emu AND TARGET wavegen-robust)
    set(pages)
    foreach(prog IN ITEMS wavegen-sim wavegen-emu wavegen-robust)
        if(prog STREQUAL "wavegen-sim")
            set(name "the wavegen firmware compiled for the host, on a model of its board")
        elseif(prog STREQUAL "wavegen-emu")
            set(name "the wavegen firmware's ARM image on an emulated Cortex-M0 and a model of its board")
        else()
            set(name "seeded random robustness campaigns on the wavegen runners")
        endif()
        set(page ${CMAKE_BINARY_DIR}/man/${prog}.1)
        add_custom_command(OUTPUT ${page}
            COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
            COMMAND ${HELP2MAN} --no-info --section=1 --name=${name}
                    --include=${CMAKE_SOURCE_DIR}/docs/man/see-also.h2m --output=${page} $<TARGET_FILE:${prog}>
            DEPENDS ${prog} ${CMAKE_SOURCE_DIR}/docs/man/see-also.h2m VERBATIM)
        list(APPEND pages ${page})
    endforeach()
    add_custom_target(manpages ALL DEPENDS ${pages})
endif()

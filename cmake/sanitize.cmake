# host-sanitize: the host build with AddressSanitizer and UndefinedBehaviorSanitizer,
# no recovery (the first error ends the process with a report).
option(WAVEGEN_SANITIZE "Build the host with ASan and UBSan" OFF)
if(WAVEGEN_SANITIZE)
    set(WAVEGEN_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
    add_compile_options(${WAVEGEN_SANITIZE_FLAGS})
    add_link_options(${WAVEGEN_SANITIZE_FLAGS})
endif()

# The tests' own sources are compiled at -O0 there: they build in half the time,
# and the code under test keeps -O1.
function(wavegen_sanitize_tests_at_o0)
    foreach(t unit_tests model_tests system_tests wavegen-robust)
        if(TARGET ${t})
            target_compile_options(${t} PRIVATE -O0)
        endif()
    endforeach()
endfunction()
if(WAVEGEN_SANITIZE)
    cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL wavegen_sanitize_tests_at_o0)
endif()

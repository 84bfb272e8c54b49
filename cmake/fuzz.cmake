# Fuzz targets (libFuzzer, under ASan and UBSan) for what users and debuggers
# hand the runners: the ELF loader, key scripts, --fault, window events and
# the gdb packet layer (tests/fuzz, seeds in tests/fuzz/corpus).
#
# The host build makes them with clang as a build of its own in
# build/host/fuzz (WAVEGEN_FUZZ) and runs each for a few seconds as a test;
# `make fuzz` runs them for as long as FUZZ_SECONDS says.
option(WAVEGEN_FUZZ "Build only the libFuzzer targets (configure with clang)" OFF)
set(WAVEGEN_FUZZ_TARGETS elf_loader key_script fault_option window_events gdb_packets)
set(WAVEGEN_FUZZ_TEST_SECONDS 3 CACHE STRING "How long each fuzz target runs as a test")

if(WAVEGEN_FUZZ)
    # Warnings are the host build's gate, not this one's.
    set(fuzz_flags -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
    add_compile_options(-Wno-error -Wno-unknown-attributes ${fuzz_flags} -fsanitize=fuzzer-no-link)
    add_link_options(${fuzz_flags})
    function(wavegen_fuzz_targets)
        foreach(t ${WAVEGEN_FUZZ_TARGETS})
            add_executable(fuzz_${t} tests/fuzz/${t}.cpp)
            target_link_libraries(fuzz_${t} PRIVATE wavegen_emu)
            target_include_directories(fuzz_${t} PRIVATE ${CMAKE_SOURCE_DIR})
            target_link_options(fuzz_${t} PRIVATE -fsanitize=fuzzer)
        endforeach()
    endfunction()
    cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL wavegen_fuzz_targets)
    return()
endif()

if(WAVEGEN_SANITIZE)
    return()  # the host build makes and runs them once
endif()
find_program(FUZZ_CLANGXX NAMES clang++ clang++-14)
find_program(FUZZ_CLANG NAMES clang clang-14)
set(fuzz_runtime "")
if(FUZZ_CLANGXX)
    execute_process(COMMAND ${FUZZ_CLANGXX} -print-file-name=libclang_rt.fuzzer-x86_64.a
                    OUTPUT_VARIABLE fuzz_runtime OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT EXISTS "${fuzz_runtime}")
        execute_process(COMMAND ${FUZZ_CLANGXX} -print-runtime-dir OUTPUT_VARIABLE dir
                        OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        set(fuzz_runtime "${dir}/libclang_rt.fuzzer-x86_64.a")
    endif()
endif()
if(NOT FUZZ_CLANGXX OR NOT FUZZ_CLANG OR NOT EXISTS "${fuzz_runtime}")
    message(STATUS "fuzz targets: not built (clang and its fuzzer runtime, libclang-rt-14-dev, are needed)")
    return()
endif()

include(ExternalProject)
set(fuzz_dir ${CMAKE_BINARY_DIR}/fuzz)
set(fuzz_exes)
foreach(t ${WAVEGEN_FUZZ_TARGETS})
    list(APPEND fuzz_exes fuzz_${t})
endforeach()
ExternalProject_Add(fuzzers
    SOURCE_DIR ${CMAKE_SOURCE_DIR}
    BINARY_DIR ${fuzz_dir}
    CMAKE_ARGS -G Ninja -DCMAKE_CXX_COMPILER=${FUZZ_CLANGXX} -DCMAKE_C_COMPILER=${FUZZ_CLANG}
               -DWAVEGEN_FUZZ=ON -DWAVEGEN_LTO=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
               "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g"
    BUILD_COMMAND ${CMAKE_COMMAND} --build ${fuzz_dir} --target ${fuzz_exes}
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    USES_TERMINAL_BUILD ON)

foreach(t ${WAVEGEN_FUZZ_TARGETS})
    string(REPLACE "_" ";" words ${t})
    set(name "")
    foreach(w ${words})
        string(SUBSTRING ${w} 0 1 first)
        string(TOUPPER ${first} first)
        string(SUBSTRING ${w} 1 -1 rest)
        string(APPEND name ${first}${rest})
    endforeach()
    add_test(NAME Fuzz.${name}
             COMMAND ${CMAKE_SOURCE_DIR}/tests/fuzz/run.sh ${fuzz_dir}/fuzz_${t} ${WAVEGEN_FUZZ_TEST_SECONDS}
                     ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/${t} ${fuzz_dir}/work/${t})
    set_tests_properties(Fuzz.${name} PROPERTIES LABELS fuzz)
endforeach()

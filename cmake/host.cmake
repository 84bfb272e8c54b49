# Host build: the firmware, HAL and board model linked natively; the runners; the tests.
find_package(PkgConfig REQUIRED)
pkg_check_modules(CAIRO REQUIRED IMPORTED_TARGET cairo)
pkg_check_modules(UNICORN REQUIRED IMPORTED_TARGET unicorn)
pkg_check_modules(LIBELF REQUIRED IMPORTED_TARGET libelf)
pkg_check_modules(LIBDW REQUIRED IMPORTED_TARGET libdw)
pkg_check_modules(LIBCRYPTO REQUIRED IMPORTED_TARGET libcrypto)
pkg_check_modules(SDL2 REQUIRED IMPORTED_TARGET sdl2)
find_package(nlohmann_json 3 REQUIRED)
find_package(GTest REQUIRED)
include(GoogleTest)
enable_testing()

set(WAVEGEN_CHIP_ELF ${CMAKE_SOURCE_DIR}/build/chip/wavegen.elf)

# The runners (and the robustness campaign) are linked with link-time
# optimisation: the core's and the board model's many small calls across files
# (the clock, the bus, the peripherals' getters) are inlined, about 5 % fewer
# instructions on a drawing run. The objects keep their plain code too (fat),
# and the tests link that (GCC would otherwise optimise every link).
option(WAVEGEN_LTO "Link wavegen-sim and wavegen-emu with link-time optimisation" ON)
if(WAVEGEN_LTO AND NOT WAVEGEN_SANITIZE)
    add_compile_options(-flto=auto -ffat-lto-objects)
    set(WAVEGEN_RUNNER_LINK -flto=auto -Werror)
    set(WAVEGEN_PLAIN_LINK -fno-lto)
endif()

# HAL (host side: register accesses go to the attached bus).
add_library(wavegen_hal STATIC ${FW_HAL} hal/host/bus.cpp)
target_include_directories(wavegen_hal PUBLIC ${WAVEGEN_FIRMWARE_ROOT})

# The firmware, compiled natively. `main` is renamed so the runner owns main;
# the model ends the firmware's endless loop by unwinding through it, so the
# host build keeps exception tables.
# The chip's reset path needs its linker script's section bounds; stand-ins here.
add_library(wavegen_fw STATIC ${FW_STARTUP} ${FW_APP} ${FW_BOARD} ${FW_DISPLAY} ${FW_STORE}
    sim/host/reset_symbols.cpp)
target_link_libraries(wavegen_fw PUBLIC wavegen_hal m)
# `main` is renamed wherever the firmware names it (its declaration, the reset
# path's call) so the runner owns main.
target_compile_definitions(wavegen_fw PRIVATE main=wavegen_main)
# The HAL calls back into the program (MSP callbacks, period callback).
set_target_properties(wavegen_fw PROPERTIES LINK_INTERFACE_MULTIPLICITY 3)
# The main loop's pass goes through the runner first: code between register
# accesses takes no time on the host, and an idle pass touches no register.
set_source_files_properties(app/main.cpp PROPERTIES COMPILE_DEFINITIONS "menu=wavegen_host_menu_pass")
# The HAL calls back into the board's MSP hooks and period callback: a cycle
# between the two archives, so the linker scans them again.
target_link_libraries(wavegen_hal INTERFACE wavegen_fw)

# The settings store as one relocatable object, as on the chip (checked with nm).
add_library(setstore_host OBJECT ${FW_STORE})
target_include_directories(setstore_host PRIVATE ${WAVEGEN_FIRMWARE_ROOT})
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/setstore.o
    COMMAND ld -r -o ${CMAKE_BINARY_DIR}/setstore.o $<TARGET_OBJECTS:setstore_host>
    DEPENDS $<TARGET_OBJECTS:setstore_host> COMMAND_EXPAND_LISTS)
add_custom_target(setstore ALL DEPENDS ${CMAKE_BINARY_DIR}/setstore.o)

# Board model.
file(GLOB MODEL_SRC CONFIGURE_DEPENDS sim/*.cpp sim/peripherals/*.cpp sim/devices/*.cpp)
list(FILTER MODEL_SRC EXCLUDE REGEX "sim/main\\.cpp$")
add_library(wavegen_model STATIC ${MODEL_SRC})
target_include_directories(wavegen_model PRIVATE ${WAVEGEN_MODEL_ROOT})

# Runner pieces shared by both runners: options, key scripts, pictures, state.
file(GLOB RUNNER_SRC CONFIGURE_DEPENDS sim/runner/*.cpp)
include(cmake/version.cmake)
add_library(wavegen_runner STATIC ${RUNNER_SRC})
# The runners, the host run, the emulator and the tests stand on every layer.
target_include_directories(wavegen_runner PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(wavegen_runner PUBLIC wavegen_model wavegen_version PkgConfig::CAIRO PkgConfig::LIBCRYPTO PkgConfig::SDL2
    nlohmann_json::nlohmann_json)

# The host run: engine that runs the native firmware on the model.
file(GLOB HOST_SRC CONFIGURE_DEPENDS sim/host/*.cpp)
list(FILTER HOST_SRC EXCLUDE REGEX "sim/host/reset_symbols\\.cpp$")
add_library(wavegen_host STATIC ${HOST_SRC})
target_link_libraries(wavegen_host PUBLIC wavegen_runner wavegen_fw wavegen_model)

add_executable(wavegen-sim sim/main.cpp)
target_link_libraries(wavegen-sim PRIVATE wavegen_host)
target_link_options(wavegen-sim PRIVATE ${WAVEGEN_RUNNER_LINK})

file(GLOB EMU_SRC CONFIGURE_DEPENDS emu/*.cpp)
list(FILTER EMU_SRC EXCLUDE REGEX "emu/main\\.cpp$")
if(EMU_SRC)
    add_library(wavegen_emu STATIC ${EMU_SRC})
    target_link_libraries(wavegen_emu PUBLIC wavegen_runner PkgConfig::UNICORN PkgConfig::LIBELF PkgConfig::LIBDW)
    target_compile_definitions(wavegen_emu PUBLIC WAVEGEN_CHIP_ELF="${WAVEGEN_CHIP_ELF}")
    # The engine's RAM store path calls these through its PLT (emu/ram_stores.cpp).
    target_link_options(wavegen_emu INTERFACE -Wl,--export-dynamic-symbol=page_collection_lock_arm
                        -Wl,--export-dynamic-symbol=page_collection_unlock_arm)
    if(EXISTS ${CMAKE_SOURCE_DIR}/emu/main.cpp)
        add_executable(wavegen-emu emu/main.cpp)
        target_link_libraries(wavegen-emu PRIVATE wavegen_emu)
        target_link_options(wavegen-emu PRIVATE ${WAVEGEN_RUNNER_LINK})
    endif()
endif()

# Font table generator (regenerates display/lcdfont.cpp on demand).
if(EXISTS ${CMAKE_SOURCE_DIR}/tools/fontgen/fontgen.cpp)
    pkg_check_modules(FREETYPE IMPORTED_TARGET freetype2)
    pkg_check_modules(ZLIB IMPORTED_TARGET zlib)
    if(FREETYPE_FOUND AND ZLIB_FOUND)
        add_executable(fontgen tools/fontgen/fontgen.cpp)
        target_link_libraries(fontgen PRIVATE PkgConfig::FREETYPE PkgConfig::ZLIB)
    endif()
endif()

# Tests: one executable per layer; every test runs in a process of its own,
# and the unit, model and system tests once more all in one shuffled process.
function(wavegen_test name)
    file(GLOB src CONFIGURE_DEPENDS tests/${name}/*.cpp)
    if(src AND TARGET ${ARGV1})
        add_executable(${name}_tests ${src})
        target_link_libraries(${name}_tests PRIVATE ${ARGN} GTest::gtest GTest::gtest_main GTest::gmock)
        target_include_directories(${name}_tests PRIVATE ${CMAKE_SOURCE_DIR})
        target_link_options(${name}_tests PRIVATE ${WAVEGEN_PLAIN_LINK})
        target_compile_definitions(${name}_tests PRIVATE
            WAVEGEN_SOURCE_DIR="${CMAKE_SOURCE_DIR}" WAVEGEN_BINARY_DIR="${CMAKE_BINARY_DIR}"
            WAVEGEN_CHIP_ELF="${WAVEGEN_CHIP_ELF}")
        gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${name})
        # And all of them in one process, shuffled: no test may rely on
        # running alone or after another (a fixed seed, so a failure repeats).
        if(name IN_LIST WAVEGEN_SHUFFLED_LAYERS)
            add_test(NAME ${name}_tests.shuffled COMMAND ${name}_tests --gtest_shuffle --gtest_random_seed=29)
            set_tests_properties(${name}_tests.shuffled PROPERTIES LABELS "${name};shuffled" TIMEOUT 1500)
        endif()
    endif()
endfunction()
set(WAVEGEN_SHUFFLED_LAYERS unit model system)
wavegen_test(unit wavegen_host)
wavegen_test(model wavegen_model wavegen_hal)
wavegen_test(system wavegen_runner)
wavegen_test(image wavegen_emu)
include(cmake/image_fixtures.cmake)
include(cmake/robust.cmake)
include(cmake/manpages.cmake)
include(cmake/scenarios.cmake)
include(cmake/docs_tests.cmake)

# The layering is a build rule: a file of a layer that includes what the layer
# may not see fails to compile (the test passes on the compiler's refusal),
# and one that includes what it may see compiles.
function(wavegen_layer_test name target source expect)
    set(cmd ${CMAKE_CXX_COMPILER} -std=c++20 -fsyntax-only
        "-I$<JOIN:$<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>,$<SEMICOLON>-I>" ${CMAKE_SOURCE_DIR}/tests/layering/${source})
    add_test(NAME layering.${name} COMMAND ${cmd} COMMAND_EXPAND_LISTS)
    if(expect STREQUAL "compiles")
        set_tests_properties(layering.${name} PROPERTIES LABELS layering)
    else()
        set_tests_properties(layering.${name} PROPERTIES LABELS layering
            PASS_REGULAR_EXPRESSION "${expect}: No such file or directory")
    endif()
endfunction()
wavegen_layer_test(firmware_sees_the_hal wavegen_fw firmware_sees_the_hal.cpp compiles)
wavegen_layer_test(firmware_sees_no_model wavegen_fw firmware_sees_the_model.cpp "sim/board\\.hpp")
wavegen_layer_test(firmware_sees_no_emulator wavegen_fw firmware_sees_the_emulator.cpp "emu/machine\\.hpp")
wavegen_layer_test(model_sees_the_register_map wavegen_model model_sees_the_register_map.cpp compiles)
wavegen_layer_test(model_sees_no_firmware wavegen_model model_sees_the_firmware.cpp "app/wave\\.hpp")
wavegen_layer_test(model_sees_no_hal_api wavegen_model model_sees_the_hal_api.cpp "hal/hal\\.hpp")
wavegen_layer_test(model_sees_no_runner wavegen_model model_sees_the_runner.cpp "sim/runner/runner\\.hpp")

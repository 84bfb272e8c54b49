# The image for the STM32F072CB.
set(FW_FLAGS -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit
    -ffunction-sections -fdata-sections -fno-common)
set(LDSCRIPT ${CMAKE_SOURCE_DIR}/cmake/stm32f072cb.ld)
set(CMAKE_LINKER arm-none-eabi-ld)

# The settings store: one relocatable object, linked into the image.
add_library(setstore_obj OBJECT ${FW_STORE})
target_include_directories(setstore_obj PRIVATE ${WAVEGEN_FIRMWARE_ROOT})
target_compile_options(setstore_obj PRIVATE ${FW_FLAGS})
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/setstore.o
    COMMAND ${CMAKE_LINKER} -r -o ${CMAKE_BINARY_DIR}/setstore.o $<TARGET_OBJECTS:setstore_obj>
    DEPENDS $<TARGET_OBJECTS:setstore_obj> COMMAND_EXPAND_LISTS
    COMMENT "setstore.o (relocatable)")
add_custom_target(setstore ALL DEPENDS ${CMAKE_BINARY_DIR}/setstore.o)

add_executable(wavegen.elf ${FW_STARTUP} ${FW_APP} ${FW_BOARD} ${FW_DISPLAY} ${FW_HAL}
    ${CMAKE_BINARY_DIR}/setstore.o)
set_source_files_properties(${CMAKE_BINARY_DIR}/setstore.o PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
add_dependencies(wavegen.elf setstore)
target_include_directories(wavegen.elf PRIVATE ${WAVEGEN_FIRMWARE_ROOT})
target_compile_options(wavegen.elf PRIVATE ${FW_FLAGS})
target_link_options(wavegen.elf PRIVATE -T${LDSCRIPT} -Wl,--gc-sections -Wl,-Map=${CMAKE_BINARY_DIR}/wavegen.map
    -Wl,--print-memory-usage -Wl,--fatal-warnings -Wl,--no-warn-rwx-segments)
target_link_libraries(wavegen.elf PRIVATE m)
set_target_properties(wavegen.elf PROPERTIES LINK_DEPENDS ${LDSCRIPT})

add_custom_command(TARGET wavegen.elf POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} -O binary wavegen.elf wavegen.bin
    COMMAND ${CMAKE_OBJCOPY} -O ihex wavegen.elf wavegen.hex
    COMMAND ${CMAKE_COMMAND} -DSIZE=${CMAKE_SIZE} -DELF=wavegen.elf -P ${CMAKE_SOURCE_DIR}/cmake/size_report.cmake
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    BYPRODUCTS wavegen.bin wavegen.hex wavegen.map)

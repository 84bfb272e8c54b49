# host-sanitize: the host build with AddressSanitizer and UndefinedBehaviorSanitizer,
# no recovery (the first error ends the process with a report).
option(WAVEGEN_SANITIZE "Build the host with ASan and UBSan" OFF)
if(WAVEGEN_SANITIZE)
    set(WAVEGEN_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
    add_compile_options(${WAVEGEN_SANITIZE_FLAGS})
    add_link_options(${WAVEGEN_SANITIZE_FLAGS})
endif()

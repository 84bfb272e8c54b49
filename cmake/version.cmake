# The project version and the commit of the build, for --version.
# Run as a script at every build (cmake -P): writes OUT only when the text
# changes, so a build at the same commit relinks nothing.
if(CMAKE_SCRIPT_MODE_FILE)
    execute_process(COMMAND git -C "${SOURCE}" rev-parse --short=12 HEAD
                    OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0 OR commit STREQUAL "")
        set(commit "unknown")
    else()
        execute_process(COMMAND git -C "${SOURCE}" diff --quiet HEAD -- RESULT_VARIABLE changed ERROR_QUIET)
        if(NOT changed EQUAL 0)
            string(APPEND commit "-dirty")
        endif()
    endif()
    file(WRITE "${OUT}.new"
         "// Written by cmake/version.cmake.\n"
         "#include \"sim/runner/version.hpp\"\n"
         "const char* runner::build_version() { return \"${VERSION}\"; }\n"
         "const char* runner::build_commit() { return \"${commit}\"; }\n")
    file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
    file(REMOVE "${OUT}.new")
    return()
endif()

set(WAVEGEN_VERSION_CPP ${CMAKE_BINARY_DIR}/version.cpp)
add_custom_target(wavegen_version_text
    COMMAND ${CMAKE_COMMAND} -DSOURCE=${CMAKE_SOURCE_DIR} -DOUT=${WAVEGEN_VERSION_CPP}
            -DVERSION=${PROJECT_VERSION} -P ${CMAKE_SOURCE_DIR}/cmake/version.cmake
    BYPRODUCTS ${WAVEGEN_VERSION_CPP}
    COMMENT "" VERBATIM)
add_library(wavegen_version STATIC ${WAVEGEN_VERSION_CPP})
target_include_directories(wavegen_version PRIVATE ${CMAKE_SOURCE_DIR})
add_dependencies(wavegen_version wavegen_version_text)

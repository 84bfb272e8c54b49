# The scenario suite: every tests/scenarios/*.keys on both runners, one test
# each, with a JUnit report per run under build/host/scenarios/.
file(GLOB WAVEGEN_SCENARIOS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/scenarios/*.keys)
foreach(keys ${WAVEGEN_SCENARIOS})
    get_filename_component(stem ${keys} NAME_WE)
    foreach(runner sim emu)
        if(NOT TARGET wavegen-${runner})
            continue()
        endif()
        set(args --keys ${keys} --quiet --junit ${CMAKE_BINARY_DIR}/scenarios/${runner}/${stem}.xml)
        if(runner STREQUAL "emu")
            list(PREPEND args --image ${WAVEGEN_CHIP_ELF})
        endif()
        add_test(NAME Scenario.${runner}.${stem} COMMAND $<TARGET_FILE:wavegen-${runner}> ${args})
        set_tests_properties(Scenario.${runner}.${stem} PROPERTIES LABELS scenarios
            FIXTURES_REQUIRED scenario_reports)
    endforeach()
endforeach()
add_test(NAME Scenario.reports COMMAND ${CMAKE_COMMAND} -E make_directory
    ${CMAKE_BINARY_DIR}/scenarios/sim ${CMAKE_BINARY_DIR}/scenarios/emu)
set_tests_properties(Scenario.reports PROPERTIES FIXTURES_SETUP scenario_reports LABELS scenarios)

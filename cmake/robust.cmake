# The robustness campaign: wavegen-robust runs seeded random cases on both
# runners and checks the invariants. The tests give it a small fixed budget;
# `make soak` runs a longer campaign. A high cost starts them first in a parallel run.
if(TARGET wavegen_emu AND TARGET wavegen_host)
    add_executable(wavegen-robust tests/robust/robust.cpp)
    target_link_libraries(wavegen-robust PRIVATE wavegen_host wavegen_emu)
    target_include_directories(wavegen-robust PRIVATE ${CMAKE_SOURCE_DIR})
    target_link_options(wavegen-robust PRIVATE ${WAVEGEN_RUNNER_LINK})
    if(WAVEGEN_SANITIZE)
        # Under the sanitizers: a few host-run cases (the emulated run is slow there).
        add_test(NAME Robust.HostRunKeepsItsInvariants
                 COMMAND wavegen-robust --runner sim --seed 3 --cases 3 --jobs 3)
        set_tests_properties(Robust.HostRunKeepsItsInvariants PROPERTIES LABELS robust PROCESSORS 3 COST 1000)
    else()
        add_test(NAME Robust.HostRunKeepsItsInvariants
                 COMMAND wavegen-robust --runner sim --seed 1 --cases 16 --jobs 2)
        add_test(NAME Robust.EmulatedRunKeepsItsInvariants
                 COMMAND wavegen-robust --runner emu --seed 2 --cases 6 --jobs 2)
        set_tests_properties(Robust.HostRunKeepsItsInvariants Robust.EmulatedRunKeepsItsInvariants
                             PROPERTIES LABELS robust PROCESSORS 2 COST 1000)
    endif()
endif()

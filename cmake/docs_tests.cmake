# What the README promises about the tree: make help, the pictures in docs/,
# make install. Not under the sanitizers (they run the plain build's programs).
if(NOT WAVEGEN_SANITIZE)
    add_test(NAME Docs.MakeHelpNamesEveryTargetAndVariable
             COMMAND ${CMAKE_SOURCE_DIR}/tests/docs/make_help.sh ${CMAKE_SOURCE_DIR})
    add_test(NAME Docs.PicturesAreWhatTheRunnerDraws
             COMMAND ${CMAKE_SOURCE_DIR}/scripts/readme-pictures.sh --check)
    set_tests_properties(Docs.PicturesAreWhatTheRunnerDraws PROPERTIES
                         ENVIRONMENT "WAVEGEN_SIM=$<TARGET_FILE:wavegen-sim>")
    add_test(NAME Docs.InstallPutsTheFilesWhereTheReadmeSays
             COMMAND ${CMAKE_SOURCE_DIR}/tests/docs/install.sh ${CMAKE_SOURCE_DIR})
    set_tests_properties(Docs.MakeHelpNamesEveryTargetAndVariable Docs.PicturesAreWhatTheRunnerDraws
                         Docs.InstallPutsTheFilesWhereTheReadmeSays PROPERTIES LABELS docs)
endif()

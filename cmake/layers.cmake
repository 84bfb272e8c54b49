# The layering as include roots: each layer compiles against a folder that
# holds only what it may include, so a firmware file cannot include sim/ or
# emu/, and the board model sees of hal/ only the register map and the bus.
# The folders are links into the tree, made at configure time (a new file in
# sim/ is picked up by the glob's re-check).
set(WAVEGEN_LAYERS ${CMAKE_BINARY_DIR}/layers)

function(wavegen_layer_link layer path)
    get_filename_component(dir ${WAVEGEN_LAYERS}/${layer}/${path} DIRECTORY)
    file(MAKE_DIRECTORY ${dir})
    if(NOT EXISTS ${WAVEGEN_LAYERS}/${layer}/${path})
        file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${path} ${WAVEGEN_LAYERS}/${layer}/${path} SYMBOLIC)
    endif()
endfunction()

# The firmware: the program, the board set-up, the display, the store and the HAL.
set(WAVEGEN_FIRMWARE_ROOT ${WAVEGEN_LAYERS}/firmware)
foreach(d Core app board display store hal)
    wavegen_layer_link(firmware ${d})
endforeach()

# The board model: sim/ but the runners and the host run, and the hardware's
# register map and bus from hal/.
set(WAVEGEN_MODEL_ROOT ${WAVEGEN_LAYERS}/model)
file(GLOB model_entries LIST_DIRECTORIES true CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/sim/*)
list(FILTER model_entries EXCLUDE REGEX "^sim/(host|runner|main\\.cpp)$")
foreach(e ${model_entries} hal/regmap.hpp hal/bus.hpp)
    wavegen_layer_link(model ${e})
endforeach()

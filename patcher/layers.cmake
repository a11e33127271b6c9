# The engine's include graph, one line per library: the folders below patcher/ and the top-level
# folders its sources may include from. A library added to the engine adds its one line here;
# an include of anything not on its line (a library above it, the front end, the runtime) fails
# the configure. Run by the build at configure time and by the tests as a script:
#   cmake -DSOURCE_DIR=<tree> -P patcher/layers.cmake
if(CMAKE_SCRIPT_MODE_FILE)
    cmake_minimum_required(VERSION 3.25)
endif()

set(CROWNFALL_ENGINE_LAYERS
    "signing: platform"
    "install: signing platform"
    "transfer: install signing platform"
    "manifest: transfer install signing platform"
    "files: manifest transfer install signing platform"
    "core: files manifest transfer install signing platform"
)

function(crownfall_check_engine_layers source_dir)
    set(violations "")
    foreach(line ${CROWNFALL_ENGINE_LAYERS})
        string(REGEX MATCH "^([a-z_]+):(.*)$" _ "${line}")
        set(library ${CMAKE_MATCH_1})
        string(STRIP "${CMAKE_MATCH_2}" allowed)
        separate_arguments(allowed)
        file(GLOB sources ${source_dir}/patcher/${library}/*.cpp ${source_dir}/patcher/${library}/*.h)
        foreach(source ${sources})
            file(STRINGS ${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"")
            foreach(include ${includes})
                string(REGEX REPLACE "^[^\"]*\"([^\"]*)\".*$" "\\1" path "${include}")
                if(path MATCHES "^patcher/([a-z_]+)/")
                    set(used ${CMAKE_MATCH_1})
                elseif(path MATCHES "^([A-Za-z_]+)/")
                    set(used ${CMAKE_MATCH_1})
                else()
                    set(used ${library})
                endif()
                if(NOT used STREQUAL library AND NOT used IN_LIST allowed)
                    file(RELATIVE_PATH shown ${source_dir} ${source})
                    list(APPEND violations "${shown} includes ${path}")
                endif()
            endforeach()
        endforeach()
    endforeach()
    if(violations)
        list(JOIN violations "\n  " text)
        message(FATAL_ERROR "Engine include graph broken (a library includes one above it):\n  ${text}")
    endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND SOURCE_DIR)
    crownfall_check_engine_layers(${SOURCE_DIR})
endif()

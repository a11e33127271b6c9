# The engine's include graph, one line per library: the folders below patcher/ and the top-level
# folders its sources may include from. A library added to the engine adds its one line here;
# an include of anything not on its line (a library above it, the front end, the runtime) fails
# the configure, as does a front-end include past the engine's face or an include of the driver
# outside its folders (below). Run by the build at configure time and by the tests as a script:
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

# What the rest of the program may see of the engine. The front end (Source/) sees it only
# through the face and the install module's header; the driver is the engine's own, so only
# patcher/core and the tests' driver peer (tests/patcher/core, tests/support) include it.
set(CROWNFALL_FRONT_END_HEADERS "patcher/core/patcher.h" "patcher/install/install.h")
set(CROWNFALL_DRIVER_HEADER "patcher/core/patch_driver.h")
set(CROWNFALL_DRIVER_FOLDERS "patcher/core" "tests/patcher/core" "tests/support")
set(CROWNFALL_TREE_FOLDERS Source bench publish tools tests patcher shared platform)

# The quoted includes of one source file, as written.
function(crownfall_quoted_includes source out)
    file(STRINGS ${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]+\"")
    set(paths "")
    foreach(line ${lines})
        string(REGEX REPLACE "^[^\"]*\"([^\"]*)\".*$" "\\1" path "${line}")
        list(APPEND paths "${path}")
    endforeach()
    set(${out} "${paths}" PARENT_SCOPE)
endfunction()

# Each engine library includes only itself and the libraries on its line.
function(crownfall_engine_violations source_dir out)
    set(violations "")
    foreach(line ${CROWNFALL_ENGINE_LAYERS})
        string(REGEX MATCH "^([a-z_]+):(.*)$" _ "${line}")
        set(library ${CMAKE_MATCH_1})
        string(STRIP "${CMAKE_MATCH_2}" allowed)
        separate_arguments(allowed)
        file(GLOB sources ${source_dir}/patcher/${library}/*.cpp ${source_dir}/patcher/${library}/*.h)
        foreach(source ${sources})
            crownfall_quoted_includes(${source} includes)
            foreach(path ${includes})
                if(path MATCHES "^patcher/([a-z_]+)/")
                    set(used ${CMAKE_MATCH_1})
                elseif(path MATCHES "^([A-Za-z_]+)/")
                    set(used ${CMAKE_MATCH_1})
                else()
                    set(used ${library})
                endif()
                if(NOT used STREQUAL library AND NOT used IN_LIST allowed)
                    file(RELATIVE_PATH shown ${source_dir} ${source})
                    list(APPEND violations "${shown} includes ${path} (a library above it)")
                endif()
            endforeach()
        endforeach()
    endforeach()
    set(${out} "${violations}" PARENT_SCOPE)
endfunction()

# The front end's engine includes are the face's; the driver's header stays in its folders.
function(crownfall_face_violations source_dir out)
    set(violations "")
    foreach(folder ${CROWNFALL_TREE_FOLDERS})
        file(GLOB_RECURSE sources ${source_dir}/${folder}/*.cpp ${source_dir}/${folder}/*.h)
        foreach(source ${sources})
            file(RELATIVE_PATH shown ${source_dir} ${source})
            get_filename_component(directory ${shown} DIRECTORY)
            crownfall_quoted_includes(${source} includes)
            foreach(path ${includes})
                if(folder STREQUAL "Source" AND path MATCHES "^patcher/"
                   AND NOT path IN_LIST CROWNFALL_FRONT_END_HEADERS)
                    list(APPEND violations
                         "${shown} includes ${path} (the front end sees the engine only through "
                         "patcher/core/patcher.h and patcher/install/install.h)")
                endif()
                if(directory STREQUAL "patcher/core" AND path STREQUAL "patch_driver.h")
                    set(path ${CROWNFALL_DRIVER_HEADER})
                endif()
                if(path STREQUAL CROWNFALL_DRIVER_HEADER AND NOT directory IN_LIST CROWNFALL_DRIVER_FOLDERS)
                    list(APPEND violations
                         "${shown} includes ${path} (the driver is seen only in patcher/core and "
                         "by the tests' driver peer, tests/support/patch_driver_test_peer.h)")
                endif()
            endforeach()
        endforeach()
    endforeach()
    set(${out} "${violations}" PARENT_SCOPE)
endfunction()

function(crownfall_check_engine_layers source_dir)
    crownfall_engine_violations(${source_dir} engine)
    crownfall_face_violations(${source_dir} face)
    set(violations ${engine} ${face})
    if(violations)
        list(JOIN violations "\n  " text)
        message(FATAL_ERROR "Engine include graph broken:\n  ${text}")
    endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND SOURCE_DIR)
    crownfall_check_engine_layers(${SOURCE_DIR})
endif()

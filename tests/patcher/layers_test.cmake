# The layer check (patcher/layers.cmake) run on small trees planted in a temporary directory:
# a tree that keeps the rules passes, and each broken rule fails the check naming the file and
# the include. Run by CTest:
#   cmake -DLAYERS=<patcher/layers.cmake> -DWORK_DIR=<scratch directory> -P layers_test.cmake
cmake_minimum_required(VERSION 3.25)

set(failures "")

# Plants a tree of files (pairs of path and included header) under a fresh directory and runs
# the check on it; expected is "" (passes) or a text the failure must contain.
function(check_planted name expected)
    set(root ${WORK_DIR}/${name})
    file(REMOVE_RECURSE ${root})
    # What every case starts from: a face, a driver that includes it, an engine library below.
    set(files
        "patcher/core/patcher.h" ""
        "patcher/core/patch_driver.h" "patcher/core/patcher.h"
        "patcher/core/patcher.cpp" "patch_driver.h"
        "patcher/install/install.h" "platform/file.h"
        "patcher/transfer/staging.cpp" "patcher/install/install.h"
        "Source/launch.cpp" "patcher/install/install.h"
        "Source/patcher_window.h" "patcher/core/patcher.h"
        "tests/support/patch_driver_test_peer.h" "patcher/core/patch_driver.h"
        "tests/patcher/core/driver_test.cpp" "patcher/core/patch_driver.h"
        ${ARGN})
    while(files)
        list(POP_FRONT files path included)
        get_filename_component(directory ${root}/${path} DIRECTORY)
        file(MAKE_DIRECTORY ${directory})
        if(included)
            file(APPEND ${root}/${path} "#include \"${included}\"\n")
        else()
            file(APPEND ${root}/${path} "#pragma once\n")
        endif()
    endwhile()
    execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${root} -P ${LAYERS}
                    RESULT_VARIABLE result ERROR_VARIABLE output OUTPUT_VARIABLE output)
    if(expected STREQUAL "")
        if(NOT result EQUAL 0)
            set(failures "${failures}\n${name}: refused a tree that keeps the rules:\n${output}"
                PARENT_SCOPE)
        endif()
    elseif(result EQUAL 0)
        set(failures "${failures}\n${name}: passed, expected a failure naming ${expected}"
            PARENT_SCOPE)
    else()
        string(FIND "${output}" "${expected}" at)
        if(at EQUAL -1)
            set(failures "${failures}\n${name}: failed without naming ${expected}:\n${output}"
                PARENT_SCOPE)
        endif()
    endif()
endfunction()

check_planted(clean "")
check_planted(front_end_into_manifest
              "Source/launch.cpp includes patcher/manifest/distribution.h"
              "Source/launch.cpp" "patcher/manifest/distribution.h")
check_planted(front_end_into_files
              "Source/dialogs.cpp includes patcher/files/file_node.h"
              "Source/dialogs.cpp" "patcher/files/file_node.h")
check_planted(front_end_into_driver
              "Source/dialogs.cpp includes patcher/core/patch_driver.h"
              "Source/dialogs.cpp" "patcher/core/patch_driver.h")
check_planted(driver_in_a_test_elsewhere
              "tests/patcher/files/install_test.cpp includes patcher/core/patch_driver.h"
              "tests/patcher/files/install_test.cpp" "patcher/core/patch_driver.h")
check_planted(driver_in_publish
              "publish/publisher.cpp includes patcher/core/patch_driver.h"
              "publish/publisher.cpp" "patcher/core/patch_driver.h")
check_planted(library_includes_one_above
              "patcher/install/work_file.cpp includes patcher/transfer/staging.h"
              "patcher/install/work_file.cpp" "patcher/transfer/staging.h")

if(failures)
    message(FATAL_ERROR "Layer check:${failures}")
endif()

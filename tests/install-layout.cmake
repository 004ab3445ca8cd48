# Installs the build into a staging folder and checks that it holds exactly
# the files of installed-files.txt (the programs, their pages, the copyright
# file and the changelog), and that the installed programs run there.
#   cmake -DBUILD_DIR=... -DSTAGE=... -DPROGRAMS="a;b" [-DEMULATOR="c;d"] -P install-layout.cmake
file(REMOVE_RECURSE "${STAGE}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${STAGE}"
    OUTPUT_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cmake --install failed")
endif()

file(GLOB_RECURSE installed RELATIVE "${STAGE}" "${STAGE}/*")
file(STRINGS "${BUILD_DIR}/installed-files.txt" expected)
list(SORT installed)
list(SORT expected)
if(NOT installed STREQUAL expected)
    message(FATAL_ERROR "installed: ${installed}\nexpected: ${expected}")
endif()

# Each installed program runs from there, with no help from the environment
# (under EMULATOR, the command and its arguments, in a cross build).
foreach(program IN LISTS PROGRAMS)
    set(args "")
    if(program STREQUAL "forksort")
        set(args b a)
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH
        ${EMULATOR} "${STAGE}/bin/${program}" ${args} RESULT_VARIABLE rc OUTPUT_QUIET TIMEOUT 120)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "installed ${program} exited with ${rc}")
    endif()
endforeach()
file(REMOVE_RECURSE "${STAGE}")

# Read by cpack before it makes each package.  Every time stamp in the
# packages is SOURCE_DATE_EPOCH: the caller's when it is set, else the time
# of the commit the tree is at, else (a tree without git) the release's
# time, from packaging/changelog.
# A time that is not whole seconds would leave the packages with the build's
# own times, so it stops the packaging (make package says so before it
# builds anything).
set(_epoch "$ENV{SOURCE_DATE_EPOCH}")
string(LENGTH "${_epoch}" _epoch_length)
if(NOT _epoch STREQUAL "" AND (NOT _epoch MATCHES "^(0|[1-9][0-9]*)$" OR _epoch_length GREATER 10))
    message(FATAL_ERROR "SOURCE_DATE_EPOCH must be a time in whole seconds since 1970 "
        "(digits alone, as date +%s prints it), not '${_epoch}'")
endif()
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH} OR "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
    set(_epoch ${CPACK_SYNCDEMOS_RELEASE_EPOCH})
    find_program(_git git)
    if(_git)
        # Only the source tree's own repository counts, not one around it.
        execute_process(COMMAND "${_git}" -C "${CPACK_SYNCDEMOS_SOURCE_DIR}" rev-parse --show-toplevel
            OUTPUT_VARIABLE _top OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        file(REAL_PATH "${CPACK_SYNCDEMOS_SOURCE_DIR}" _source)
        if(_top)
            file(REAL_PATH "${_top}" _top)
        endif()
        if(_top AND "${_top}" STREQUAL "${_source}")
            execute_process(COMMAND "${_git}" -C "${CPACK_SYNCDEMOS_SOURCE_DIR}" log -1 --format=%ct
                OUTPUT_VARIABLE _commit_time OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE _git_rc ERROR_QUIET)
            if(_git_rc EQUAL 0 AND _commit_time MATCHES "^[0-9]+$")
                set(_epoch ${_commit_time})
            endif()
        endif()
    endif()
    set(ENV{SOURCE_DATE_EPOCH} ${_epoch})
endif()

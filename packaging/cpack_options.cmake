# Read by cpack before it makes each package.  Every time stamp in the
# packages is SOURCE_DATE_EPOCH: the caller's when it is set, else the time
# of the commit the tree is at, else (a tree without git) a fixed time.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH} OR "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
    set(_epoch 1766404800) # 2025-12-22 12:00 UTC
    find_program(_git git)
    if(_git)
        execute_process(COMMAND "${_git}" -C "${CPACK_SYNCDEMOS_SOURCE_DIR}" log -1 --format=%ct
            OUTPUT_VARIABLE _commit_time OUTPUT_STRIP_TRAILING_WHITESPACE
            RESULT_VARIABLE _git_rc ERROR_QUIET)
        if(_git_rc EQUAL 0 AND _commit_time MATCHES "^[0-9]+$")
            set(_epoch ${_commit_time})
        endif()
    endif()
    set(ENV{SOURCE_DATE_EPOCH} ${_epoch})
endif()

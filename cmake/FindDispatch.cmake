# FindDispatch
# ------------
#
# Finds libdispatch, the dispatch library, with its C headers.
#
# Looks under Dispatch_ROOT, then in the runtime of the Swift toolchain whose
# swiftc is on PATH (every Swift toolchain for Linux carries libdispatch),
# then in the system: part of the C library on macOS, libdispatch-dev on
# some Linux distributions.
#
# Hints:
#   Dispatch_ROOT         a prefix that holds dispatch/dispatch.h and the
#                         library, e.g. <toolchain>/usr/lib/swift
#
# Imported target:
#   Dispatch::Dispatch    headers and library
#
# Result variables:
#   Dispatch_FOUND, Dispatch_INCLUDE_DIR, Dispatch_LIBRARY

set(_dispatch_include_hints ${Dispatch_ROOT} $ENV{Dispatch_ROOT})
set(_dispatch_library_hints ${_dispatch_include_hints})

find_program(Dispatch_SWIFTC swiftc HINTS /opt/swift/usr/bin)
mark_as_advanced(Dispatch_SWIFTC)
if(Dispatch_SWIFTC)
    execute_process(COMMAND "${Dispatch_SWIFTC}" -print-target-info
        OUTPUT_VARIABLE _dispatch_info RESULT_VARIABLE _dispatch_rc ERROR_QUIET)
    if(_dispatch_rc EQUAL 0)
        string(JSON _dispatch_resources ERROR_VARIABLE _dispatch_err
            GET "${_dispatch_info}" paths runtimeResourcePath)
        string(JSON _dispatch_runtime ERROR_VARIABLE _dispatch_err
            GET "${_dispatch_info}" paths runtimeLibraryPaths 0)
        if(_dispatch_resources)
            list(APPEND _dispatch_include_hints "${_dispatch_resources}")
        endif()
        if(_dispatch_runtime)
            list(APPEND _dispatch_library_hints "${_dispatch_runtime}")
        endif()
    endif()
endif()

find_path(Dispatch_INCLUDE_DIR dispatch/dispatch.h HINTS ${_dispatch_include_hints})
if(APPLE)
    # Part of libSystem, which every program links already.
    set(Dispatch_LIBRARY "" CACHE FILEPATH "")
    set(_dispatch_required Dispatch_INCLUDE_DIR)
else()
    find_library(Dispatch_LIBRARY dispatch HINTS ${_dispatch_library_hints}
        PATH_SUFFIXES linux)
    set(_dispatch_required Dispatch_LIBRARY Dispatch_INCLUDE_DIR)
endif()
mark_as_advanced(Dispatch_INCLUDE_DIR Dispatch_LIBRARY)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Dispatch REQUIRED_VARS ${_dispatch_required})

if(Dispatch_FOUND AND NOT TARGET Dispatch::Dispatch)
    if(Dispatch_LIBRARY)
        add_library(Dispatch::Dispatch UNKNOWN IMPORTED)
        set_target_properties(Dispatch::Dispatch PROPERTIES
            IMPORTED_LOCATION "${Dispatch_LIBRARY}")
    else()
        add_library(Dispatch::Dispatch INTERFACE IMPORTED)
    endif()
    set_target_properties(Dispatch::Dispatch PROPERTIES
        INTERFACE_INCLUDE_DIRECTORIES "${Dispatch_INCLUDE_DIR}")
endif()

unset(_dispatch_include_hints)
unset(_dispatch_library_hints)
unset(_dispatch_required)

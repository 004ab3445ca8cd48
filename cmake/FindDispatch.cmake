# FindDispatch
# ------------
#
# Finds libdispatch, the dispatch library, with its C headers.
#
# Looks under Dispatch_ROOT, then in the Swift toolchain whose swiftc is on
# PATH or in /opt/swift (every Swift toolchain for Linux carries
# libdispatch): first in the toolchain's own folders, found from where
# swiftc is (<toolchain>/usr/bin/swiftc gives usr/lib/swift for the
# headers, usr/lib/swift/linux and usr/lib/swift_static/linux for the
# libraries), which needs nothing from swiftc itself; then in the folders
# that `swiftc -print-target-info` names, for unusual layouts.  Last, the
# system: part of the C library on macOS, libdispatch-dev on some Linux
# distributions.
#
# Where the static archives are there (libdispatch.a with the
# libBlocksRuntime.a that it needs, as Swift toolchains ship them), the
# static form is preferred: a program linked with it needs nothing of
# libdispatch at run time.
#
# Hints:
#   Dispatch_ROOT           a prefix that holds dispatch/dispatch.h and the
#                           libraries, e.g. <toolchain>/usr/lib/swift
#   Dispatch_PREFER_STATIC  link the static archives when found (ON)
#
# Imported targets:
#   Dispatch::Dispatch      headers and library, static where it can be
#   Dispatch::Shared        headers and the shared library, where there is
#                           one (or libSystem on macOS)
#
# Result variables:
#   Dispatch_FOUND, Dispatch_INCLUDE_DIR, Dispatch_LIBRARY (shared),
#   Dispatch_STATIC_LIBRARY, Dispatch_BLOCKS_STATIC_LIBRARY,
#   Dispatch_IS_STATIC (whether Dispatch::Dispatch is the static form),
#   Dispatch_LICENSE_FILE (the licence text shipped beside the libraries)

option(Dispatch_PREFER_STATIC "Link libdispatch statically where its archives are found" ON)

set(_dispatch_include_hints ${Dispatch_ROOT} $ENV{Dispatch_ROOT})
set(_dispatch_library_hints ${_dispatch_include_hints})
set(_dispatch_static_hints "")
foreach(_dispatch_root IN LISTS _dispatch_include_hints)
    list(APPEND _dispatch_static_hints "${_dispatch_root}/../swift_static/linux")
endforeach()

find_program(Dispatch_SWIFTC swiftc HINTS /opt/swift/usr/bin)
mark_as_advanced(Dispatch_SWIFTC)
if(Dispatch_SWIFTC)
    # <toolchain>/usr/bin/swiftc, wherever the name on PATH points.
    file(REAL_PATH "${Dispatch_SWIFTC}" _dispatch_swiftc)
    cmake_path(GET _dispatch_swiftc PARENT_PATH _dispatch_usr)
    cmake_path(GET _dispatch_usr PARENT_PATH _dispatch_usr)
    list(APPEND _dispatch_include_hints "${_dispatch_usr}/lib/swift")
    list(APPEND _dispatch_library_hints "${_dispatch_usr}/lib/swift/linux")
    list(APPEND _dispatch_static_hints "${_dispatch_usr}/lib/swift_static/linux")
endif()

find_path(Dispatch_INCLUDE_DIR dispatch/dispatch.h HINTS ${_dispatch_include_hints})
if(NOT APPLE)
    find_library(Dispatch_LIBRARY NAMES dispatch HINTS ${_dispatch_library_hints}
        PATH_SUFFIXES linux)
endif()

# Not found in the usual folders: ask the toolchain where its runtime is.
if(Dispatch_SWIFTC AND (NOT Dispatch_INCLUDE_DIR OR (NOT APPLE AND NOT Dispatch_LIBRARY)))
    execute_process(COMMAND "${Dispatch_SWIFTC}" -print-target-info
        OUTPUT_VARIABLE _dispatch_info RESULT_VARIABLE _dispatch_rc ERROR_QUIET)
    if(_dispatch_rc EQUAL 0)
        string(JSON _dispatch_resources ERROR_VARIABLE _dispatch_err
            GET "${_dispatch_info}" paths runtimeResourcePath)
        string(JSON _dispatch_runtime ERROR_VARIABLE _dispatch_err
            GET "${_dispatch_info}" paths runtimeLibraryPaths 0)
        if(_dispatch_resources)
            find_path(Dispatch_INCLUDE_DIR dispatch/dispatch.h HINTS "${_dispatch_resources}")
            list(APPEND _dispatch_static_hints "${_dispatch_resources}/../swift_static/linux")
        endif()
        if(_dispatch_runtime AND NOT APPLE)
            find_library(Dispatch_LIBRARY NAMES dispatch HINTS "${_dispatch_runtime}")
        endif()
    endif()
endif()

# The licence of what a program linked with the static form carries: the
# toolchain's, in <toolchain>/usr/share/swift.
find_file(Dispatch_LICENSE_FILE LICENSE.txt
    HINTS ${_dispatch_usr}/share/swift ${Dispatch_INCLUDE_DIR}/../../share/swift NO_DEFAULT_PATH)

if(NOT APPLE)
    find_library(Dispatch_STATIC_LIBRARY NAMES libdispatch.a
        HINTS ${_dispatch_static_hints} NO_DEFAULT_PATH)
    find_library(Dispatch_BLOCKS_STATIC_LIBRARY NAMES libBlocksRuntime.a
        HINTS ${_dispatch_static_hints} NO_DEFAULT_PATH)
endif()
mark_as_advanced(Dispatch_INCLUDE_DIR Dispatch_LIBRARY Dispatch_STATIC_LIBRARY
    Dispatch_BLOCKS_STATIC_LIBRARY Dispatch_LICENSE_FILE)

set(Dispatch_IS_STATIC FALSE)
if(Dispatch_PREFER_STATIC AND Dispatch_STATIC_LIBRARY AND Dispatch_BLOCKS_STATIC_LIBRARY)
    set(Dispatch_IS_STATIC TRUE)
endif()

if(APPLE)
    # Part of libSystem, which every program links already.
    set(_dispatch_required Dispatch_INCLUDE_DIR)
elseif(Dispatch_IS_STATIC)
    set(_dispatch_required Dispatch_STATIC_LIBRARY Dispatch_INCLUDE_DIR)
else()
    set(_dispatch_required Dispatch_LIBRARY Dispatch_INCLUDE_DIR)
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Dispatch REQUIRED_VARS ${_dispatch_required})

if(Dispatch_FOUND AND NOT TARGET Dispatch::Dispatch)
    if(APPLE)
        add_library(Dispatch::Shared INTERFACE IMPORTED)
    elseif(Dispatch_LIBRARY)
        add_library(Dispatch::Shared UNKNOWN IMPORTED)
        set_target_properties(Dispatch::Shared PROPERTIES IMPORTED_LOCATION "${Dispatch_LIBRARY}")
    endif()
    if(TARGET Dispatch::Shared)
        set_target_properties(Dispatch::Shared PROPERTIES
            INTERFACE_INCLUDE_DIRECTORIES "${Dispatch_INCLUDE_DIR}")
    endif()

    if(Dispatch_IS_STATIC)
        # The archive needs the blocks runtime and the threads library.
        find_package(Threads REQUIRED)
        add_library(Dispatch::BlocksRuntime STATIC IMPORTED)
        set_target_properties(Dispatch::BlocksRuntime PROPERTIES
            IMPORTED_LOCATION "${Dispatch_BLOCKS_STATIC_LIBRARY}")
        add_library(Dispatch::Dispatch STATIC IMPORTED)
        set_target_properties(Dispatch::Dispatch PROPERTIES
            IMPORTED_LOCATION "${Dispatch_STATIC_LIBRARY}"
            INTERFACE_INCLUDE_DIRECTORIES "${Dispatch_INCLUDE_DIR}"
            INTERFACE_LINK_LIBRARIES "Dispatch::BlocksRuntime;Threads::Threads")
    else()
        add_library(Dispatch::Dispatch ALIAS Dispatch::Shared)
    endif()
endif()

unset(_dispatch_include_hints)
unset(_dispatch_library_hints)
unset(_dispatch_static_hints)
unset(_dispatch_required)
unset(_dispatch_root)
unset(_dispatch_swiftc)
unset(_dispatch_usr)

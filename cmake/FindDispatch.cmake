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
# The headers are written for clang.  g++ before 14 has no __has_feature or
# __has_extension, so its preprocessor rejects the tests made with them;
# with both taken as false the headers fall back to their plain forms.  In
# C++ they also put attributes in front of extern "C", where g++ does not
# accept them; the declarations stand inside extern "C" blocks already, so a
# plain extern gives them the same linkage.  Both imported targets carry
# these options for those compilers, so that whatever links them compiles.
#
# Hints (cache or normal variables, set by the caller):
#   Dispatch_ROOT           a prefix that holds dispatch/dispatch.h and the
#                           libraries, e.g. <toolchain>/usr/lib/swift
#   Dispatch_PREFER_STATIC  link the static archives when found (default ON;
#                           -DDispatch_PREFER_STATIC=OFF for the shared one)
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
#   Dispatch_LICENSE_FILE (the licence text shipped beside the libraries),
#   Dispatch_TOOLCHAIN (the Swift toolchain it was found in, if it was)

if(NOT DEFINED Dispatch_PREFER_STATIC)
    set(Dispatch_PREFER_STATIC ON)
endif()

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

# The toolchain the headers came from: <toolchain>/usr/lib/swift.
set(Dispatch_TOOLCHAIN "")
if(_dispatch_usr AND Dispatch_INCLUDE_DIR)
    cmake_path(GET _dispatch_usr PARENT_PATH _dispatch_toolchain)
    file(REAL_PATH "${Dispatch_INCLUDE_DIR}" _dispatch_include)
    cmake_path(IS_PREFIX _dispatch_toolchain "${_dispatch_include}" NORMALIZE _dispatch_inside)
    if(_dispatch_inside AND NOT _dispatch_toolchain STREQUAL "/")
        set(Dispatch_TOOLCHAIN "${_dispatch_toolchain}")
    endif()
endif()

# For g++ (and gcc) before 14; see the header of this file.
set(_dispatch_gcc_fixes "-D__has_feature(x)=0;-D__has_extension(x)=0;-DDISPATCH_EXTERN=extern")
set(_dispatch_compile_options
    "$<$<AND:$<COMPILE_LANG_AND_ID:CXX,GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,14>>:${_dispatch_gcc_fixes}>"
    "$<$<AND:$<COMPILE_LANG_AND_ID:C,GNU>,$<VERSION_LESS:$<C_COMPILER_VERSION>,14>>:${_dispatch_gcc_fixes}>")

if(Dispatch_FOUND AND NOT TARGET Dispatch::Dispatch)
    if(APPLE)
        add_library(Dispatch::Shared INTERFACE IMPORTED)
    elseif(Dispatch_LIBRARY)
        add_library(Dispatch::Shared UNKNOWN IMPORTED)
        set_target_properties(Dispatch::Shared PROPERTIES IMPORTED_LOCATION "${Dispatch_LIBRARY}")
    endif()
    if(TARGET Dispatch::Shared)
        set_target_properties(Dispatch::Shared PROPERTIES
            INTERFACE_INCLUDE_DIRECTORIES "${Dispatch_INCLUDE_DIR}"
            INTERFACE_COMPILE_OPTIONS "${_dispatch_compile_options}")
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
            INTERFACE_COMPILE_OPTIONS "${_dispatch_compile_options}"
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
unset(_dispatch_toolchain)
unset(_dispatch_include)
unset(_dispatch_inside)
unset(_dispatch_gcc_fixes)
unset(_dispatch_compile_options)

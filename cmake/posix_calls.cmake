# Which calls look at files on this POSIX system: Linux's O_PATH, openat2,
# statx and libacl where the system has them all, else the portable ones,
# which macOS has too. SYMDEF_LINUX_CALLS=OFF builds the portable ones on
# Linux, so that the suite runs them there.
include(CheckIncludeFileCXX)
include(CheckStructHasMember)
include(CheckSymbolExists)

set(CMAKE_REQUIRED_DEFINITIONS -D_GNU_SOURCE)
check_symbol_exists(O_PATH fcntl.h SYMDEF_HAS_O_PATH)
check_symbol_exists(statx sys/stat.h SYMDEF_HAS_STATX)
check_include_file_cxx(linux/openat2.h SYMDEF_HAS_OPENAT2)
find_path(ACL_INCLUDE_DIR acl/libacl.h)
find_library(ACL_LIBRARY acl)
unset(CMAKE_REQUIRED_DEFINITIONS)
if(SYMDEF_HAS_O_PATH AND SYMDEF_HAS_STATX AND SYMDEF_HAS_OPENAT2)
    set(linux_calls ON)
else()
    set(linux_calls OFF)
endif()
option(SYMDEF_LINUX_CALLS "Look at files with Linux's O_PATH, openat2, statx and /proc"
    ${linux_calls})

# A replaced definition file keeps its ACL: through libacl on Linux, through
# the system's own library elsewhere.
set(SYMDEF_ACL_INCLUDE_DIR "")
set(SYMDEF_ACL_LIBRARIES "")
if(ACL_INCLUDE_DIR AND ACL_LIBRARY)
    set(SYMDEF_ACL_INCLUDE_DIR "${ACL_INCLUDE_DIR}")
    set(SYMDEF_ACL_LIBRARIES "${ACL_LIBRARY}")
elseif(SYMDEF_LINUX_CALLS OR CMAKE_SYSTEM_NAME STREQUAL "Linux")
    # A cross build needs the library of the architecture it builds for.
    set(acl_package libacl1-dev)
    if(CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE)
        execute_process(COMMAND dpkg-architecture -t "${CMAKE_LIBRARY_ARCHITECTURE}"
                                -qDEB_HOST_ARCH
            OUTPUT_VARIABLE acl_architecture OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        if(acl_architecture)
            set(acl_package "libacl1-dev:${acl_architecture}")
        endif()
    endif()
    message(FATAL_ERROR "symdef needs libacl: install ${acl_package} (Debian) or libacl-devel")
endif()

if(SYMDEF_LINUX_CALLS)
    set(SYMDEF_POSIX_CALLS_SOURCE src/posix_linux.cpp)
    set(SYMDEF_POSIX_CALLS_DEFINITIONS "")
else()
    check_include_file_cxx(sys/acl.h SYMDEF_HAS_SYS_ACL)
    if(NOT SYMDEF_HAS_SYS_ACL)
        message(FATAL_ERROR "symdef needs the system's ACL library and its header sys/acl.h")
    endif()
    check_struct_has_member("struct stat" st_flags sys/stat.h SYMDEF_HAS_ST_FLAGS LANGUAGE CXX)
    # A link's change time to the nanosecond: st_ctim (POSIX), st_ctimespec (macOS).
    check_struct_has_member("struct stat" st_ctim sys/stat.h SYMDEF_HAS_ST_CTIM LANGUAGE CXX)
    set(SYMDEF_POSIX_CALLS_SOURCE src/posix_portable.cpp)
    set(SYMDEF_POSIX_CALLS_DEFINITIONS
        SYMDEF_HAS_ACL_EQUIV_MODE=$<BOOL:${SYMDEF_ACL_INCLUDE_DIR}>
        SYMDEF_HAS_ST_FLAGS=$<BOOL:${SYMDEF_HAS_ST_FLAGS}>
        SYMDEF_HAS_ST_CTIM=$<BOOL:${SYMDEF_HAS_ST_CTIM}>)
endif()

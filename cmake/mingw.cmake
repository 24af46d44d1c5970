# Cross-compiles for Windows with Debian's mingw-w64 for the processor that
# the including toolchain file names in mingw_processor.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${mingw_processor})
set(CMAKE_CXX_COMPILER ${mingw_processor}-w64-mingw32-g++)
find_program(mingw_compiler ${CMAKE_CXX_COMPILER})
if(NOT mingw_compiler)
    string(REPLACE "_" "-" mingw_package "g++-mingw-w64-${mingw_processor}")
    message(FATAL_ERROR "The Windows build needs ${CMAKE_CXX_COMPILER}: install ${mingw_package} "
                        "(sudo apt-get install ${mingw_package})")
endif()
set(CMAKE_FIND_ROOT_PATH /usr/${mingw_processor}-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# The executable needs no DLLs beside it, and carries no link time, so that
# two builds of one commit are the same. Its header names the oldest Windows
# that has every call it makes, Vista (6.0), so that older ones refuse it
# plainly instead of failing to find an entry point.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--no-insert-timestamp \
-Wl,--major-subsystem-version,6,--minor-subsystem-version,0 \
-Wl,--major-os-version,6,--minor-os-version,0")
set(CMAKE_RC_COMPILER ${mingw_processor}-w64-mingw32-windres)

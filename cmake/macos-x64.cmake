# macOS on Intel processors.
set(macos_processor x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/zig-macos.cmake)

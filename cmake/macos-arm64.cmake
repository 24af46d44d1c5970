# macOS on Apple silicon.
set(macos_processor aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/zig-macos.cmake)

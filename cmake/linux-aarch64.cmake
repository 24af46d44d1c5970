# 64-bit ARM.
set(linux_processor aarch64)
set(linux_triplet aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux.cmake)

# IBM Z: big-endian and 64-bit.
set(linux_processor s390x)
set(linux_triplet s390x-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux.cmake)

# 32-bit x86 without SSE2, as Debian's i386 baseline: the conversion scans
# lines byte by byte, as the 32-bit Windows build may.
set(linux_processor i686)
set(linux_triplet i686-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux.cmake)

# Cross-compiles for Linux on the processor that the including toolchain file
# names in linux_triplet, with Debian's cross compiler and the libraries of
# that architecture (multiarch). The programs built run under qemu-user,
# which tests/foreign/in_namespace.sh registers in a namespace of its own.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${linux_processor})
set(CMAKE_CXX_COMPILER ${linux_triplet}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${linux_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../tests/foreign/in_namespace.sh")

# IBM Z: big-endian and 64-bit.
set(linux_processor s390x)
set(linux_triplet s390x-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux.cmake)

# Debian serves security updates of the C library for amd64 that it does not
# serve for s390x, so s390x's packages seldom install beside an updated
# machine's own. GoogleTest and libacl are unpacked from their packages
# instead, and every program is linked statically, needing no s390x library
# to run.
set(s390x_packages "${CMAKE_CURRENT_LIST_DIR}/../build/s390x-packages")
if(NOT EXISTS "${s390x_packages}/usr/lib/s390x-linux-gnu/libacl.a")
    file(MAKE_DIRECTORY "${s390x_packages}/debs")
    execute_process(COMMAND apt-get download libgtest-dev:s390x libacl1-dev:s390x
        WORKING_DIRECTORY "${s390x_packages}/debs" COMMAND_ERROR_IS_FATAL ANY)
    file(GLOB debs "${s390x_packages}/debs/*.deb")
    foreach(deb IN LISTS debs)
        execute_process(COMMAND dpkg-deb -x "${deb}" "${s390x_packages}" COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
endif()
set(CMAKE_FIND_ROOT_PATH "${s390x_packages}")
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

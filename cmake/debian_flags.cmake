# Included before project() by the presets that make packages: Debian's build
# flags as dpkg-buildflags gives them, with every hardening feature (bind-now
# included), under the project's own warnings and build type.
# The .deb also needs dpkg-shlibdeps and file, which CPack would miss only
# at its very end.
find_program(DPKG_BUILDFLAGS dpkg-buildflags)
find_program(DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(FILE_COMMAND file)
# Stopped here, CMake would go on to report its own missing build program and
# compiler: the project stops once project() has found those.
if(NOT DPKG_BUILDFLAGS OR NOT DPKG_SHLIBDEPS OR NOT FILE_COMMAND)
    set(SYMDEF_MISSING_PACKAGING_TOOLS
        "The packages are built with Debian's tools: install dpkg-dev and file "
        "(apt-get install dpkg-dev file, as root)")
    return()
endif()
# A cross build takes the flags of its own architecture, which its toolchain
# file names; project() reads that file only after this one.
set(host_architecture "")
if(CMAKE_TOOLCHAIN_FILE)
    include("${CMAKE_TOOLCHAIN_FILE}")
endif()
if(CMAKE_LIBRARY_ARCHITECTURE)
    execute_process(COMMAND dpkg-architecture -t "${CMAKE_LIBRARY_ARCHITECTURE}" -qDEB_HOST_ARCH
        OUTPUT_VARIABLE host_architecture OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
        COMMAND_ERROR_IS_FATAL ANY)
    set(host_architecture "DEB_HOST_ARCH=${host_architecture}")
endif()
foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(
        COMMAND "${CMAKE_COMMAND}" -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all ${host_architecture}
                "${DPKG_BUILDFLAGS}" --get ${kind}
        WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
        OUTPUT_VARIABLE debian_${kind} OUTPUT_STRIP_TRAILING_WHITESPACE
        COMMAND_ERROR_IS_FATAL ANY)
endforeach()
set(CMAKE_CXX_FLAGS_INIT "${debian_CPPFLAGS} ${debian_CXXFLAGS}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${debian_LDFLAGS}")

# The release: besides the native build, which makes the .deb and runs the
# tests, cross-builds both Windows zips, both macOS archives and the arm64
# .deb; once CPack has made the native .deb, release_folder.cmake gathers
# every package in one folder.
include(ExternalProject)

# The packages are built from the working tree and the source archive from
# the commit: the two must be the same.
execute_process(COMMAND git -C "${PROJECT_SOURCE_DIR}" status --porcelain
    OUTPUT_VARIABLE uncommitted COMMAND_ERROR_IS_FATAL ANY)
if(uncommitted)
    message(FATAL_ERROR "A release is built from a commit: commit or remove these first\n${uncommitted}")
endif()
execute_process(COMMAND git -C "${PROJECT_SOURCE_DIR}" rev-parse HEAD
    OUTPUT_VARIABLE CPACK_SYMDEF_COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)

# Packages made beside the native .deb, for the release folder.
set(CPACK_SYMDEF_OTHER_PACKAGES "")
foreach(processor i686 x86_64)
    if(processor STREQUAL i686)
        set(system win32)
    else()
        set(system win64)
    endif()
    set(build "${PROJECT_BINARY_DIR}/windows-${system}")
    ExternalProject_Add(symdef_${system}
        SOURCE_DIR "${PROJECT_SOURCE_DIR}"
        BINARY_DIR "${build}"
        CMAKE_ARGS
            "-DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/mingw-${processor}.cmake"
            "-DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}"
            -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
            -DBUILD_TESTING=OFF
        BUILD_ALWAYS ON
        # The resources check of the cross build, then its zip.
        TEST_BEFORE_INSTALL ON
        TEST_COMMAND "${CMAKE_CTEST_COMMAND}" --output-on-failure
        INSTALL_COMMAND "${CMAKE_CPACK_COMMAND}" -G ZIP)
    list(APPEND CPACK_SYMDEF_OTHER_PACKAGES "${build}/symdef-${PROJECT_VERSION}-${system}.zip")
endforeach()

# The macOS archives, cross-built with Zig, which the toolchain file fetches.
foreach(processor aarch64 x86_64)
    if(processor STREQUAL aarch64)
        set(system macos-arm64)
    else()
        set(system macos-x64)
    endif()
    set(build "${PROJECT_BINARY_DIR}/${system}")
    ExternalProject_Add(symdef_${system}
        SOURCE_DIR "${PROJECT_SOURCE_DIR}"
        BINARY_DIR "${build}"
        CMAKE_ARGS
            "-DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/${system}.cmake"
            "-DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}"
            -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
            -DBUILD_TESTING=OFF
        BUILD_ALWAYS ON
        INSTALL_COMMAND "${CMAKE_CPACK_COMMAND}" -G TGZ)
    list(APPEND CPACK_SYMDEF_OTHER_PACKAGES "${build}/symdef-${PROJECT_VERSION}-${system}.tar.gz")
endforeach()

# The .deb for 64-bit ARM, cross-built with Debian's flags for that
# architecture; its tests run in the linux-aarch64 preset, under qemu-user.
set(arm64_build "${PROJECT_BINARY_DIR}/linux-arm64")
ExternalProject_Add(symdef_arm64
    SOURCE_DIR "${PROJECT_SOURCE_DIR}"
    BINARY_DIR "${arm64_build}"
    CMAKE_ARGS
        "-DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/linux-aarch64.cmake"
        "-DCMAKE_PROJECT_INCLUDE_BEFORE=${PROJECT_SOURCE_DIR}/cmake/debian_flags.cmake"
        "-DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}"
        "-DSYMDEF_MAINTAINER=${SYMDEF_MAINTAINER}"
        -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
        -DBUILD_TESTING=OFF
    BUILD_ALWAYS ON
    INSTALL_COMMAND "${CMAKE_CPACK_COMMAND}" -G DEB)
list(APPEND CPACK_SYMDEF_OTHER_PACKAGES "${arm64_build}/symdef_${PROJECT_VERSION}_arm64.deb")

set(CPACK_SYMDEF_RELEASE_FOLDER "${PROJECT_BINARY_DIR}/dist")
# CPack puts the .deb there too, once the folder is gathered.
set(CPACK_OUTPUT_FILE_PREFIX "${CPACK_SYMDEF_RELEASE_FOLDER}")
set(CPACK_SYMDEF_SOURCE_DIR "${PROJECT_SOURCE_DIR}")
set(CPACK_POST_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/release_folder.cmake")

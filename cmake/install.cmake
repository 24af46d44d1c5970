# What `cmake --install` puts where, and the packages CPack makes of it:
# a .deb on Linux, a .zip on Windows, a .tar.gz on macOS.
include(GNUInstallDirs)
# Folders made by the install are 0755 whatever the umask, as files are 0644.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

if(WIN32)
    # Everything beside symdef.exe, the text files with CR LF line ends.
    set(windows_text "${PROJECT_BINARY_DIR}/windows-text")
    # The zip's manual is symdef.html, which mandoc makes: no zip without it.
    find_program(MANDOC mandoc)
    if(NOT MANDOC)
        message(FATAL_ERROR "The Windows build puts the manual in its zip as HTML, made by mandoc: "
                            "install mandoc (sudo apt-get install mandoc)")
    endif()
    # The zip unpacks into a folder of this name, which README.txt names.
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
        set(SYMDEF_ZIP_FOLDER "symdef-${PROJECT_VERSION}-win64")
    else()
        set(SYMDEF_ZIP_FOLDER "symdef-${PROJECT_VERSION}-win32")
    endif()
    configure_file(packaging/windows/README.txt.in "${windows_text}/README.in" @ONLY)
    set(windows_files "${windows_text}/README.txt" "${windows_text}/LICENSE.txt"
        "${windows_text}/symdef.html")
    add_custom_command(OUTPUT "${windows_text}/README.txt" "${windows_text}/LICENSE.txt"
        COMMAND "${CMAKE_COMMAND}" -D "INPUT=${windows_text}/README.in"
                -D "OUTPUT=${windows_text}/README.txt" -P "${PROJECT_SOURCE_DIR}/cmake/crlf.cmake"
        COMMAND "${CMAKE_COMMAND}" -D "INPUT=${PROJECT_SOURCE_DIR}/LICENSE"
                -D "OUTPUT=${windows_text}/LICENSE.txt" -P "${PROJECT_SOURCE_DIR}/cmake/crlf.cmake"
        DEPENDS "${windows_text}/README.in" LICENSE cmake/crlf.cmake
        VERBATIM)
    add_custom_command(OUTPUT "${windows_text}/symdef.html"
        COMMAND "${CMAKE_COMMAND}" -D "MANDOC=${MANDOC}" -D "INPUT=${PROJECT_SOURCE_DIR}/doc/symdef.1"
                -D "STYLE=${PROJECT_SOURCE_DIR}/doc/symdef.css"
                -D "OUTPUT=${windows_text}/symdef.html" -P "${PROJECT_SOURCE_DIR}/cmake/crlf.cmake"
        DEPENDS doc/symdef.1 doc/symdef.css cmake/crlf.cmake
        VERBATIM)
    add_custom_target(windows_text ALL DEPENDS ${windows_files})
    install(TARGETS symdef RUNTIME DESTINATION .)
    install(FILES ${windows_files} DESTINATION .)
elseif(APPLE)
    # The archive unpacks into a folder with bin/ and share/, which may be
    # unpacked as it is into /usr/local or ~/.local.
    install(TARGETS symdef RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
    install(FILES doc/symdef.1 DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
    install(FILES LICENSE DESTINATION "${CMAKE_INSTALL_DOCDIR}")
else()
    # Debian wants the manual page and the changelog compressed.
    set(compressed "${PROJECT_BINARY_DIR}/compressed")
    configure_file(packaging/debian/changelog.in "${PROJECT_BINARY_DIR}/changelog" @ONLY)
    add_custom_command(OUTPUT "${compressed}/symdef.1.gz" "${compressed}/changelog.gz"
        COMMAND "${CMAKE_COMMAND}" -E make_directory "${compressed}"
        COMMAND "${CMAKE_COMMAND}" -E copy "${PROJECT_SOURCE_DIR}/doc/symdef.1"
                "${PROJECT_BINARY_DIR}/changelog" "${compressed}"
        COMMAND gzip -9nf "${compressed}/symdef.1" "${compressed}/changelog"
        DEPENDS doc/symdef.1 "${PROJECT_BINARY_DIR}/changelog"
        VERBATIM)
    add_custom_target(compressed_docs ALL
        DEPENDS "${compressed}/symdef.1.gz" "${compressed}/changelog.gz")
    install(TARGETS symdef RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
    install(FILES "${compressed}/symdef.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
    configure_file(packaging/debian/copyright "${PROJECT_BINARY_DIR}/copyright" @ONLY)
    install(FILES "${PROJECT_BINARY_DIR}/copyright" "${compressed}/changelog.gz"
        DESTINATION "${CMAKE_INSTALL_DOCDIR}")
endif()

# `cmake --build BUILD --target uninstall` takes away what `cmake --install`
# put in place.
add_custom_target(uninstall
    COMMAND "${CMAKE_COMMAND}" -D "MANIFEST=${PROJECT_BINARY_DIR}/install_manifest.txt"
            -P "${PROJECT_SOURCE_DIR}/cmake/uninstall.cmake"
    VERBATIM)

set(CPACK_PACKAGE_VENDOR "The symdef developers")
set(CPACK_PACKAGE_CONTACT "${SYMDEF_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "symdef reads the listing that an assembler wrote for a program and writes a\n"
    "definition file: a line DEF NAME VALUE for every line of the listing whose\n"
    "second word is CODE, DATA, BIT or NUMBER and which has a third word, as the\n"
    "lines of its symbol table do, for the tools that load symbol definitions in\n"
    "that form.")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A cross build is labelled with its own architecture, not the machine's.
if(CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE)
    execute_process(COMMAND dpkg-architecture -t "${CMAKE_LIBRARY_ARCHITECTURE}" -qDEB_HOST_ARCH
        OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE
        ERROR_QUIET COMMAND_ERROR_IS_FATAL ANY)
endif()
# The packages carry the time of the commit they are built from, or of
# SOURCE_DATE_EPOCH where that is given.
set(source_date_epoch "$ENV{SOURCE_DATE_EPOCH}")
find_package(Git QUIET)
if(NOT source_date_epoch AND GIT_FOUND)
    execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${PROJECT_SOURCE_DIR}" log -1 --format=%ct
        OUTPUT_VARIABLE source_date_epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(CMAKE_HOST_UNIX)
    set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/package_permissions.cmake")
    if(NOT WIN32 AND NOT APPLE)
        list(PREPEND CPACK_POST_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/deb_members.cmake")
    endif()
endif()
if(source_date_epoch AND CMAKE_HOST_UNIX)
    set(CPACK_SYMDEF_SOURCE_DATE_EPOCH "${source_date_epoch}")
    set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_SOURCE_DIR}/cmake/package_dates.cmake")
    list(APPEND CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/package_dates.cmake")
endif()

if(WIN32)
    set(CPACK_GENERATOR ZIP)
elseif(APPLE)
    set(CPACK_GENERATOR TGZ)
    if(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
        set(CPACK_PACKAGE_FILE_NAME "symdef-${PROJECT_VERSION}-macos-arm64")
    else()
        set(CPACK_PACKAGE_FILE_NAME "symdef-${PROJECT_VERSION}-macos-x64")
    endif()
    # The executable is Zig's, signed as it is linked; strip would undo that.
    set(CPACK_STRIP_FILES OFF)
else()
    set(CPACK_GENERATOR DEB)
endif()
include(CPack)

# Run by CPack once the release's .deb is made: gathers the .debs, the Windows
# zips and a source archive of the commit checked out in one folder, with
# SHA256SUMS covering them all.
set(folder "${CPACK_SYMDEF_RELEASE_FOLDER}")
file(REMOVE_RECURSE "${folder}")
file(MAKE_DIRECTORY "${folder}")
file(COPY ${CPACK_PACKAGE_FILES} ${CPACK_SYMDEF_OTHER_PACKAGES} DESTINATION "${folder}")

# The tree, or the commit checked out, may have changed while the release
# was built.
execute_process(COMMAND git -C "${CPACK_SYMDEF_SOURCE_DIR}" status --porcelain
    OUTPUT_VARIABLE uncommitted COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND git -C "${CPACK_SYMDEF_SOURCE_DIR}" rev-parse HEAD
    OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
if(uncommitted OR NOT commit STREQUAL CPACK_SYMDEF_COMMIT)
    message(FATAL_ERROR "The working tree changed during the release; build it again:\n${uncommitted}")
endif()

set(source "symdef-${CPACK_PACKAGE_VERSION}")
execute_process(
    COMMAND git -C "${CPACK_SYMDEF_SOURCE_DIR}" archive --format=tar.gz "--prefix=${source}/"
            -o "${folder}/${source}.tar.gz" "${commit}"
    COMMAND_ERROR_IS_FATAL ANY)

file(GLOB packages RELATIVE "${folder}" "${folder}/*")
list(SORT packages)
set(sums "")
foreach(package IN LISTS packages)
    file(SHA256 "${folder}/${package}" sum)
    string(APPEND sums "${sum}  ${package}\n")
endforeach()
file(WRITE "${folder}/SHA256SUMS" "${sums}")
file(WRITE "${folder}/COMMIT" "${commit}\n")
string(REPLACE ";" "\n  " listing "${packages}")
message(STATUS "The release is in ${folder}:\n  ${listing}\n  SHA256SUMS\n  COMMIT")

# Run by CPack before it packs (CPACK_PRE_BUILD_SCRIPTS): every time stamp in
# a package becomes the commit's, so that two builds of one commit give the
# same bytes. The .deb takes it from SOURCE_DATE_EPOCH, the zips from the
# files' own times.
set(ENV{SOURCE_DATE_EPOCH} "${CPACK_SYMDEF_SOURCE_DATE_EPOCH}")
execute_process(
    COMMAND find "${CPACK_TEMPORARY_INSTALL_DIRECTORY}" -exec
            touch -h -d "@${CPACK_SYMDEF_SOURCE_DATE_EPOCH}" {} +
    COMMAND_ERROR_IS_FATAL ANY)

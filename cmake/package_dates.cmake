# Every time stamp in a package becomes the commit's, so that two builds of
# one commit give the same bytes. CPack includes this file twice: first as
# the project's configuration, where SOURCE_DATE_EPOCH goes to what it runs
# (the .deb's archives, strip's PE time stamp), then before it packs, where
# the staged files, whose times the zips keep, take that time.
set(ENV{SOURCE_DATE_EPOCH} "${CPACK_SYMDEF_SOURCE_DATE_EPOCH}")
if(IS_DIRECTORY "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
    execute_process(
        COMMAND find "${CPACK_TEMPORARY_INSTALL_DIRECTORY}" -exec
                touch -h -d "@${CPACK_SYMDEF_SOURCE_DATE_EPOCH}" {} +
        COMMAND_ERROR_IS_FATAL ANY)
endif()

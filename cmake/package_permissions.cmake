# Run by CPack before it packs: the staged folders and files get the modes
# that Debian policy and the archive formats expect (folders and programs
# 0755, other files 0644), whatever the builder's umask gave them.
if(IS_DIRECTORY "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
    execute_process(
        COMMAND chmod -R u=rwX,go=rX "${CPACK_TEMPORARY_INSTALL_DIRECTORY}"
        COMMAND_ERROR_IS_FATAL ANY)
endif()

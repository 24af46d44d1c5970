# Run by CPack once it has made a .deb: its archive members (debian-binary,
# control.tar.gz, data.tar.gz) get the mode 0644, owner 0 and time 0, as
# ar's deterministic mode writes them. CPack takes their modes from the
# files it wrote, which the builder's umask decides.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
    if(NOT package MATCHES "\\.deb$")
        continue()
    endif()
    set(members_folder "${package}.members")
    file(REMOVE_RECURSE "${members_folder}")
    file(MAKE_DIRECTORY "${members_folder}")
    execute_process(COMMAND ar t "${package}" OUTPUT_VARIABLE members
        OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    string(REPLACE "\n" ";" members "${members}")
    execute_process(COMMAND ar x "${package}" WORKING_DIRECTORY "${members_folder}"
        COMMAND_ERROR_IS_FATAL ANY)
    file(REMOVE "${package}")
    execute_process(COMMAND ar rcD "${package}" ${members} WORKING_DIRECTORY "${members_folder}"
        COMMAND_ERROR_IS_FATAL ANY)
    file(REMOVE_RECURSE "${members_folder}")
endforeach()

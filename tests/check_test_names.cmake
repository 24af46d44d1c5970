# Fails where a test's name, as `ctest -N` prints it, holds anything but
# letters, digits and . _ / -: ctest -R reads such a name as a pattern, and
# a name with a space or a # cannot be pasted whole.
execute_process(COMMAND "${CTEST}" --test-dir "${BUILD}" -N
    OUTPUT_VARIABLE listing COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "Test +#[0-9]+: [^\n]*" tests "${listing}")
set(bad "")
foreach(test IN LISTS tests)
    string(REGEX REPLACE "Test +#[0-9]+: " "" name "${test}")
    if(NOT name MATCHES "^[A-Za-z0-9_./-]+$")
        string(APPEND bad "\n  ${name}")
    endif()
endforeach()
list(LENGTH tests count)
if(count EQUAL 0)
    message(FATAL_ERROR "ctest -N listed no test")
endif()
if(bad)
    message(FATAL_ERROR "These test names are not found as printed by ctest -R:${bad}")
endif()

# Fails where a registered test's name holds anything but letters, digits
# and . _ / -: ctest -R reads such a name as a pattern, and a name with a
# space or a # cannot be pasted whole. The names are read from the files
# that register the tests, not by running ctest, which would overwrite the
# log of the run that this test is part of.
file(GLOB_RECURSE registering "${BUILD}/CTestTestfile.cmake" "${BUILD}/*_tests.cmake")
set(count 0)
set(bad "")
foreach(file IN LISTS registering)
    file(STRINGS "${file}" lines REGEX "^ *add_test\\(")
    foreach(line IN LISTS lines)
        string(REGEX REPLACE "^ *add_test\\(\\[=*\\[([^]]*)\\]=*\\].*" "\\1" name "${line}")
        math(EXPR count "${count} + 1")
        if(NOT name MATCHES "^[A-Za-z0-9_./-]+$")
            string(APPEND bad "\n  ${name}")
        endif()
    endforeach()
endforeach()
if(count EQUAL 0)
    message(FATAL_ERROR "no registered test found in ${BUILD}")
endif()
if(bad)
    message(FATAL_ERROR "These test names are not found as printed by ctest -R:${bad}")
endif()

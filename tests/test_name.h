#ifndef SYMDEF_TEST_NAME_H
#define SYMDEF_TEST_NAME_H

#include <gtest/gtest.h>

#include <cctype>
#include <string>

// A table row's description as a test name: its letters and digits, every
// other character an underscore.
inline std::string test_name(const char* why)
{
    std::string name;
    for (const char* c = why; *c; ++c)
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return name;
}

// The test name of a table's row, made from the row's `name`, for
// INSTANTIATE_TEST_SUITE_P.
template <typename Row>
std::string row_name(const ::testing::TestParamInfo<Row>& info)
{
    return test_name(info.param.name);
}

#endif

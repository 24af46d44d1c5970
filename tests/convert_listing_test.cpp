/*
 * Checks the converter against a table that pairs listing bytes with the exact definition bytes
 * they must give. Each row runs through convert_bytes, and in the plain build also through
 * reference_convert, so both converters are held to the same expectations. A new row therefore
 * needs no test code, but its expected bytes must be right for both.
 */
#include "convert_bytes.h"
#include "test_name.h"
#include "reference_converter.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

std::string spaces(std::size_t count)
{
    return std::string(count, ' ');
}

struct Case {
    const char* why;
    // A std::string, since listings may hold NUL bytes; such rows pass an explicit length, as
    // construction from a plain literal would stop at the first NUL.
    std::string listing;
    std::string definitions;
};

// Lines are cut into pieces of 255 bytes, CRs not counted. With 246 spaces, "N CODE " ends at byte
// 253, which leaves room for "12" of "1234"; the rest starts a new piece with too few words.
// Literals are split after escapes such as "\x1A" because a following B or 2 would be read as
// another hex digit.
const Case cases[] = {
    {"CODE", "START CODE 100H\n", "DEF START 100H\r\n"},
    {"BIT", "FLAG BIT 20H\n", "DEF FLAG 20H\r\n"},
    {"DATA", "BUF DATA 30H\n", "DEF BUF 30H\r\n"},
    {"NUMBER", "SIZE NUMBER 10\n", "DEF SIZE 10\r\n"},
    {"fourth word ignored", "START CODE 100H 17\n", "DEF START 100H\r\n"},
    {"class word case", "START code 100H\n", ""},
    {"class word whole", "START CODES 100H\nSTART COD 100H\nA NUMBERS 1\n", ""},
    {"class word near misses",
     "A DATX 1\nA Data 1\nA BITS 1\nA BIX 1\nA CODE1 1\nA NUMBEr 1\nA DAT 1\nA CODA 1\n", ""},
    {"class word second", "CODE START 100H\n", ""},
    {"two words", "START CODE\n", ""},
    {"empty and blank lines", "\n \t \n\v\f\n", ""},
    {"empty listing", "", ""},
    {"blanks and tabs", " \t START\t\t CODE  \t100H \t\n", "DEF START 100H\r\n"},
    {"every white space byte", "\vA\fCODE\t1 \r\n", "DEF A 1\r\n"},
    {"CR LF ends", "A CODE 1\r\nB DATA 2\r\n", "DEF A 1\r\nDEF B 2\r\n"},
    {"last line without LF", "A CODE 1\nB BIT 2", "DEF A 1\r\nDEF B 2\r\n"},
    {"same line twice", "A CODE 1\nA CODE 1\n", "DEF A 1\r\nDEF A 1\r\n"},
    {"other lines between", "page 1\n  12 0010 75 30 FA MOV A,B\nA CODE 1\n; CODE\n",
     "DEF A 1\r\n"},
    {"CR inside words", "A\rB\rZ CO\rDE 1\r0\r\n", "DEF ABZ 10\r\n"},
    {"CRs before a CR LF", "A CODE 1\r\r\r\n", "DEF A 1\r\n"},
    {"CRs among blanks", "\rA \r CODE\r \r1\r\n", "DEF A 1\r\n"},
    {"CR-only line ends", "START CODE 100H\rFLAG BIT 20H\r", "DEF START 100HFLAG\r\n"},
    {"only CRs", "\r\r\r", ""},
    {"Ctrl-Z ends the listing", "A CODE 1\n\x1A" "B CODE 2\n", "DEF A 1\r\n"},
    {"Ctrl-Z inside a line", "A CODE 1\x1A" "2\nB CODE 3\n", "DEF A 1\r\n"},
    {"Ctrl-Z first", "\x1A" "A CODE 1\n", ""},
    {"NUL before third word", std::string("A CODE\0 1\n", 10), ""},
    {"NUL after third word", std::string("A CODE 1\0 X\n", 12), "DEF A 1\r\n"},
    {"NUL ends only its piece", std::string("\0A CODE 1\nB CODE 2\n", 19), "DEF B 2\r\n"},
    {"high bytes are word bytes", "\xC4\xD6 CODE \xFF\x80\n", "DEF \xC4\xD6 \xFF\x80\r\n"},
    {"no-break space is no blank", "A \xA0" "CODE 1\nB CODE\xA0 2\n", ""},
    // Control bytes beside the white space ones (tab to carriage return) are
    // word bytes.
    {"bytes beside the white space ones", "\x08" "A CODE 1\x0E" "2\x1F\n",
     "DEF \x08" "A 1\x0E" "2\x1F\r\n"},
    {"line of 255 with its LF", spaces(247) + "A CODE 1\n", "DEF A 1\r\n"},
    {"line of 255 and its LF", spaces(247) + "A CODE 1" + "\nB CODE 2\n",
     "DEF A 1\r\nDEF B 2\r\n"},
    {"word cut at 255", spaces(248) + "A CODE 1\n", ""},
    {"value cut at 255", spaces(246) + "N CODE 1234\n", "DEF N 12\r\n"},
    {"CRs do not count toward 255", std::string(10, '\r') + spaces(246) + "N CODE 1234\n",
     "DEF N 12\r\n"},
    {"CR LF after 255", spaces(247) + "A CODE 1\r\n", "DEF A 1\r\n"},
    {"each piece of a long line", "A CODE 1 " + std::string(246, 'x') + " B DATA 2 " +
                                      std::string(300, 'y') + "\n",
     "DEF A 1\r\nDEF B 2\r\n"},
    {"long CR-only text", [] {
         // Without its CRs each repeat is 8 bytes, 320 in all, with every 1 joined to the next A.
         // The first piece gives A and 1A. Byte 255 falls on the last byte of a repeat, 255 being
         // 31 * 8 + 7, so the second piece starts with "1A CODE 1A".
         std::string listing;
         for (int i = 0; i < 40; ++i)
             listing += "A CODE 1\r";
         return listing;
     }(),
     "DEF A 1A\r\nDEF 1A 1A\r\n"},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case;
// failures then show the row's reason.
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.why;
}

class ConvertListing : public ::testing::TestWithParam<Case> {};

TEST_P(ConvertListing, WritesExactlyTheDefinitions)
{
    EXPECT_EQ(convert_bytes(GetParam().listing), GetParam().definitions);
}

// The reference converter is the same whichever way the conversion is
// built: it is checked in the plain build alone.
#ifndef SYMDEF_CONVERSION_VARIANT
TEST_P(ConvertListing, ReferenceAgrees)
{
    EXPECT_EQ(reference_convert(GetParam().listing), GetParam().definitions);
}
#endif

INSTANTIATE_TEST_SUITE_P(Lines, ConvertListing, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             // GoogleTest requires unique names within a suite, so two rows must
                             // not share a reason.
                             return test_name(info.param.why);
                         });

}  // namespace

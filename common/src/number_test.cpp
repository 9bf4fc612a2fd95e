/*
 * Checks read_int against a table of texts and the numbers expected from them. Some rows cover
 * what atoi does with blanks, signs and trailing text, the others what happens at and beyond the
 * limits of int. Each row becomes a test of its own, so one failure does not hide the rest.
 */
#include "zv/number.hpp"

#include <gtest/gtest.h>

#include <climits>

namespace {

struct Reading {
    const char* name;
    const char* text;
    int value;
};

void PrintTo(const Reading& row, std::ostream* os) { *os << row.name; }

class ReadInt : public testing::TestWithParam<Reading> {};

TEST_P(ReadInt, AsAtoiWithinIntAndZeroBeyond) {
    // The std::string is needed to start the chain, as two char pointers cannot be added.
    SCOPED_TRACE(std::string("read_int(\"") + GetParam().text + "\")");
    EXPECT_EQ(zv::read_int(GetParam().text), GetParam().value);
}

// In BlankAfterSign and TwoSigns one sign is consumed and the next character is no digit, which
// leaves 0. OneAboveLargest and Smallest share the digits 2147483648, valid only with the minus.
// WrapsToOne is 2 to the power 32 plus 1, which would be 1 if cut to 32 bits. Twenty9s would
// overflow even a 64-bit sum, but reading stops at the tenth 9, the first to pass the limit.
INSTANTIATE_TEST_SUITE_P(
    Texts, ReadInt,
    testing::Values(Reading{.name = "Plain", .text = "7", .value = 7},
                    Reading{.name = "LeadingBlanks", .text = " \t\n\v\f\r7", .value = 7},
                    Reading{.name = "Plus", .text = "+7", .value = 7},
                    Reading{.name = "Minus", .text = "-3", .value = -3},
                    Reading{.name = "DigitsThenLetters", .text = "7abc", .value = 7},
                    Reading{.name = "DigitsThenBlank", .text = "12 34", .value = 12},
                    Reading{.name = "Letters", .text = "abc", .value = 0},
                    Reading{.name = "Empty", .text = "", .value = 0},
                    Reading{.name = "BlankAfterSign", .text = "- 7", .value = 0},
                    Reading{.name = "TwoSigns", .text = "+-7", .value = 0},
                    Reading{.name = "Hexadecimal", .text = "0x10", .value = 0},
                    Reading{.name = "LeadingZeros", .text = "007", .value = 7},
                    Reading{.name = "ManyLeadingZeros", .text = "0000000000000000000000042", .value = 42},
                    Reading{.name = "Largest", .text = "2147483647", .value = INT_MAX},
                    Reading{.name = "Smallest", .text = "-2147483648", .value = INT_MIN},
                    Reading{.name = "LargestThenLetters", .text = "2147483647x", .value = INT_MAX},
                    Reading{.name = "OneAboveLargest", .text = "2147483648", .value = 0},
                    Reading{.name = "OneBelowSmallest", .text = "-2147483649", .value = 0},
                    Reading{.name = "WrapsToOne", .text = "4294967297", .value = 0},
                    Reading{.name = "WrapsToMinusOne", .text = "-4294967297", .value = 0},
                    Reading{.name = "Twenty9s", .text = "99999999999999999999", .value = 0},
                    Reading{.name = "BeyondThenLetters", .text = "99999999999abc", .value = 0}),
    [](const testing::TestParamInfo<Reading>& p) { return std::string(p.param.name); });

}  // namespace

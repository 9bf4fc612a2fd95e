/*
 * Checks zv::read_int on a table of texts: leading white space and one sign are accepted, reading
 * stops at the first non-digit, and a text without a number gives 0.
 */
#include <gtest/gtest.h>

#include <climits>

#include "zv/number.hpp"

namespace {

struct Reading {
    const char* text;
    int value;
};

// googletest finds this by argument type and names the failing text instead of dumping bytes.
void PrintTo(const Reading& reading, std::ostream* os) { *os << '"' << reading.text << '"'; }

class ReadInt : public testing::TestWithParam<Reading> {};

TEST_P(ReadInt, AsAtoiButSaturating) { EXPECT_EQ(zv::read_int(GetParam().text), GetParam().value); }

// 4294967297 is 2^32 + 1 and would wrap to 1 in 32 bits, so it tells saturation from truncation.
// 0x10 stops at the x, and 007 is decimal.
INSTANTIATE_TEST_SUITE_P(Texts, ReadInt,
                         testing::Values(Reading{"7", 7}, Reading{" \t\n\v\f\r7", 7}, Reading{"+7", 7},
                                         Reading{"-3", -3}, Reading{"7abc", 7}, Reading{"12 34", 12},
                                         Reading{"abc", 0}, Reading{"", 0}, Reading{"- 7", 0}, Reading{"+-7", 0},
                                         Reading{"0x10", 0}, Reading{"007", 7},
                                         Reading{"2147483647", INT_MAX}, Reading{"2147483648", INT_MAX},
                                         Reading{"4294967297", INT_MAX},
                                         Reading{"99999999999999999999999999", INT_MAX},
                                         Reading{"-2147483648", INT_MIN}, Reading{"-2147483649", INT_MIN},
                                         Reading{"-99999999999999999999999999", INT_MIN}));

}  // namespace

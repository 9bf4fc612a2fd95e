/*
 * Pins down how a value is found in an answer and how the category is quoted in the status
 * command. The lookup table holds small answers as literal text, each with the value expected or
 * nullopt, and many rows fix the outcome of a loose match so that a change to the search shows up
 * at once.
 */
#include "zv/status.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

struct Lookup {
    const char* name;
    std::string answer;
    std::string subcategory;
    std::optional<std::string> value;
};

void PrintTo(const Lookup& row, std::ostream* os) { *os << row.name; }

class StatusValue : public testing::TestWithParam<Lookup> {};

TEST_P(StatusValue, FromTheAnswer) {
    const Lookup& c = GetParam();
    SCOPED_TRACE("status_value of " + testing::PrintToString(c.answer) + " for " + c.subcategory);
    const auto got = zv::status_value(c.answer, c.subcategory);
    // The view is copied into a string so that both sides have the same optional type.
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.value);
}

// The search is plain text, not line by line: IP is first met inside LocalIP, and in
// ColonOnALaterLine the colon comes from the next line. In ColonInTheSubcategory the match a:b
// starts at 5 and its own colon is at 6, so the value starts at 8 and reads ": 2". LongValueCut
// expects 511 of the 600 characters.
INSTANTIATE_TEST_SUITE_P(
    Answers, StatusValue,
    testing::Values(
        Lookup{
            .name = "Plain", .answer = "IP: 10.0.0.1\nMask: 255.0.0.0\n", .subcategory = "Mask", .value = "255.0.0.0"},
        Lookup{.name = "CarriageReturnLeftOut", .answer = "Name: abc\r\n", .subcategory = "Name", .value = "abc"},
        Lookup{.name = "OnlyOneCarriageReturnLeftOut",
               .answer = "Name: abc\r\r\n",
               .subcategory = "Name",
               .value = "abc\r"},
        Lookup{.name = "LastLineWithoutLineEnd", .answer = "a: 1\nb: 2", .subcategory = "b", .value = "2"},
        Lookup{.name = "InsideALongerName",
               .answer = "LocalIP: 1.1.1.1\nIP: 2.2.2.2\n",
               .subcategory = "IP",
               .value = "1.1.1.1"},
        Lookup{
            .name = "InsideAValue", .answer = "Mode: IP only\nIP: 2.2.2.2\n", .subcategory = "IP", .value = "2.2.2.2"},
        Lookup{.name = "ColonOnALaterLine", .answer = "IP\nx: y\n", .subcategory = "IP", .value = "y"},
        Lookup{.name = "SeparatorSkippedWhateverItIs", .answer = "a:xvalue\n", .subcategory = "a", .value = "value"},
        Lookup{.name = "ColonAtTheEnd", .answer = "a:", .subcategory = "a", .value = ""},
        Lookup{.name = "ColonAndBlankAtTheEnd", .answer = "a: ", .subcategory = "a", .value = ""},
        Lookup{.name = "EmptyValue", .answer = "a: \nb: 2\n", .subcategory = "a", .value = ""},
        Lookup{.name = "ColonInTheSubcategory", .answer = "x: 1\na:b: 2\n", .subcategory = "a:b", .value = ": 2"},
        Lookup{.name = "CaseCounts", .answer = "ip: 1\n", .subcategory = "IP", .value = std::nullopt},
        Lookup{.name = "NoColon", .answer = "IP 10.0.0.1\n", .subcategory = "IP", .value = std::nullopt},
        Lookup{.name = "EmptyAnswer", .answer = "", .subcategory = "IP", .value = std::nullopt},
        Lookup{.name = "LongValueCut",
               .answer = "a: " + std::string(600, 'v') + "\n",
               .subcategory = "a",
               .value = std::string(511, 'v')}),
    [](const testing::TestParamInfo<Lookup>& p) { return std::string(p.param.name); });

// The empty category must still reach the command as an argument, hence the ''.
TEST(StatusCommand, CategoryAsOneWord) {
    EXPECT_EQ(zv::status_command("ppp"), "status -v ppp");
    EXPECT_EQ(zv::status_command("a b;c"), "status -v 'a b;c'");
    EXPECT_EQ(zv::status_command(""), "status -v ''");
}

}  // namespace

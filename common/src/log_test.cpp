/*
 * Checks which lines log_lines keeps and that they come back unchanged and in order, then the text
 * of the log command. The rows centre on line ends, since a line is judged without its line end
 * but returned with it.
 */
#include "zv/log.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

struct Selection {
    const char* name;
    std::string log;
    // No value means no filter, which differs from a filter that is present but empty.
    std::optional<std::string> filter;
    std::vector<std::string> lines;
};

void PrintTo(const Selection& row, std::ostream* os) { *os << row.name; }

class LogLines : public testing::TestWithParam<Selection> {};

TEST_P(LogLines, WholeLinesInOrder) {
    const Selection& c = GetParam();
    SCOPED_TRACE("log_lines of " + testing::PrintToString(c.log) + " with filter " +
                 (c.filter ? testing::PrintToString(*c.filter) : "none"));
    const auto got = zv::log_lines(c.log, c.filter);
    // The result holds views into c.log, which outlives them here; they are copied to strings for
    // the comparison.
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.lines);
}

// EmptyLinesLeftOut splits into "\r\n", "\n", "one\n", "\r\r\n" and "two", of which three have no
// content. A "\r" filter matches inside a line but not in its line end.
INSTANTIATE_TEST_SUITE_P(
    Logs, LogLines,
    testing::Values(
        Selection{.name = "CrLfWhole", .log = "one\r\ntwo\r\n", .filter = {}, .lines = {"one\r\n", "two\r\n"}},
        Selection{.name = "LfFiltered", .log = "one\ntwo\nthree\n", .filter = "t", .lines = {"two\n", "three\n"}},
        Selection{.name = "LastLineWithoutLineEnd", .log = "one\nfour", .filter = "fo", .lines = {"four"}},
        Selection{.name = "EmptyLinesLeftOut", .log = "\r\n\none\n\r\r\ntwo", .filter = {}, .lines = {"one\n", "two"}},
        Selection{.name = "FilterNeverInTheLineEnd", .log = "one\r\n", .filter = "\r", .lines = {}},
        Selection{.name = "CarriageReturnInsideALine", .log = "a\rb\n", .filter = "\rb", .lines = {"a\rb\n"}},
        Selection{.name = "EmptyFilterIsEveryLine", .log = "a\nb", .filter = "", .lines = {"a\n", "b"}},
        Selection{.name = "NothingMatches", .log = "a\nb\n", .filter = "dhcp", .lines = {}},
        Selection{.name = "EmptyLog", .log = "", .filter = {}, .lines = {}}),
    [](const testing::TestParamInfo<Selection>& p) { return std::string(p.param.name); });

TEST(SlogCommand, CountInDecimal) {
    EXPECT_EQ(zv::slog_command(100), "slog -n 100");
    EXPECT_EQ(zv::slog_command(2147483647), "slog -n 2147483647");
}

}  // namespace

/*
 * Tests the three tools that fetch a log from a router and print it, optionally only the lines
 * holding a given text. The doubles play the router: answers scripts the reply, and ask names the
 * command that must have been sent. zv_slog has its own table because it also takes a line count;
 * the other two share one test body that runs once for each Reader.
 */
#include "case.hpp"

namespace zvtest {
namespace {

const std::string kSlogUsage = "usage zv_slog [-n <lines>] [-p <program>] <id>\n";
const std::string kKlogUsage = "usage zv_klog [-p <program>] <id>\n";
const std::string kRlogUsage = "usage zv_rlog [-p <program>] <id>\n";
// Ends in a bare carriage return, without a newline, and the comparison is exact.
const std::string kNoAnswer = "No answer from router.\r";
const std::vector<std::string> kNoCalls;

// The same three lines with both kinds of line end; the tools must print the kind they received.
const std::string kCrLf = "one\r\ntwo\r\nthree\r\n";
const std::string kLf = "one\ntwo\nthree\n";
// The command sent when -n is not given: the count defaults to 100.
const std::vector<std::string> kSlog100 = {ask("slog -n 100")};

class Slog : public testing::TestWithParam<Case> {};
TEST_P(Slog, Read) { check("zv_slog", GetParam()); }

// The filter sees a line without its line end, so "\r" matches nothing even in CRLF text. Empty
// lines are dropped: "\r\n\none\n\r\r\ntwo" leaves "one\ntwo", and the last line gains no line
// end. Printing nothing gives status 3, while a nonzero result, 127 or -1 alike, gives status 2
// and the message. Counts are read up to the first non-digit, so 50x sends 50; 2147483647 passes,
// but 99999999999 is refused before a call is made.
INSTANTIATE_TEST_SUITE_P(
    Cases, Slog,
    testing::Values(
        Case{"CrLfWhole", {"7"}, answers(kCrLf), kCrLf, "", 0, kSlog100},
        Case{"CrLfFiltered", {"-p", "t", "7"}, answers(kCrLf), "two\r\nthree\r\n", "", 0, kSlog100},
        Case{"CrLfFirstLine", {"-p", "one", "7"}, answers(kCrLf), "one\r\n", "", 0, kSlog100},
        Case{"LfWhole", {"7"}, answers(kLf), kLf, "", 0, kSlog100},
        Case{"LfFilteredMatchesOnlyItsLine", {"-p", "three", "7"}, answers(kLf), "three\n", "", 0, kSlog100},
        Case{"LfFirstLine", {"-p", "one", "7"}, answers(kLf), "one\n", "", 0, kSlog100},
        Case{"LastLineWithoutLineEnd", {"-p", "fo", "7"}, answers("one\nfour"), "four", "", 0, kSlog100},
        Case{"BlankLinesSkipped", {"7"}, answers("\r\n\none\n\r\r\ntwo"), "one\ntwo", "", 0, kSlog100},
        Case{"FilterNotInLineEnd", {"-p", "\r", "7"}, answers(kCrLf), "", "", 3, kSlog100},
        Case{"NoLineMatches", {"-p", "dhcp", "7"}, answers(kCrLf), "", "", 3, kSlog100},
        Case{"EmptyAnswer", {"7"}, answers(""), "", "", 3, kSlog100},
        Case{"OnlyLineEnds", {"7"}, answers("\n\r\n\n"), "", "", 3, kSlog100},
        Case{"EmptyFilterPrintsAll", {"-p", "", "7"}, answers(kCrLf), kCrLf, "", 0, kSlog100},
        Case{"Count", {"-n", "50", "7"}, answers(kLf), kLf, "", 0, {ask("slog -n 50")}},
        Case{"CountDigitsThenLetters", {"-n", "50x", "7"}, answers(kLf), kLf, "", 0, {ask("slog -n 50")}},
        Case{"CountAfterTheId", {"7", "-n", "5"}, answers(kLf), kLf, "", 0, {ask("slog -n 5")}},
        Case{"CountTwiceLastWins", {"-n", "5", "-n", "6", "7"}, answers(kLf), kLf, "", 0, {ask("slog -n 6")}},
        Case{"LargestCount", {"-n", "2147483647", "7"}, answers(kLf), kLf, "", 0, {ask("slog -n 2147483647")}},
        Case{"CountBeyondInt", {"-n", "99999999999", "7"}, answers(kLf), "", kSlogUsage, 1, kNoCalls},
        Case{"CommandFailed", {"7"}, answers(kLf, 127), "", kNoAnswer, 2, kSlog100},
        Case{"NoAnswer", {"7"}, answers("", -1), "", kNoAnswer, 2, kSlog100},
        Case{"CountZero", {"-n", "0", "7"}, "", "", kSlogUsage, 1, kNoCalls},
        Case{"CountNegative", {"-n", "-4", "7"}, "", "", kSlogUsage, 1, kNoCalls},
        Case{"CountLetters", {"-n", "many", "7"}, "", "", kSlogUsage, 1, kNoCalls},
        Case{"BadCountStopsBeforeBadOption", {"-n", "0", "-x", "7"}, "", "", kSlogUsage, 1, kNoCalls},
        Case{"UnknownOption", {"-x", "7"}, "", "", "zv_slog: invalid option -- 'x'\n" + kSlogUsage, 1, kNoCalls},
        Case{"FilterWithoutValue", {"7", "-p"}, "", "", "zv_slog: option requires an argument -- 'p'\n" + kSlogUsage,
             1, kNoCalls},
        Case{"NoRouter", {"-n", "5"}, "", "", kSlogUsage, 1, kNoCalls},
        Case{"RouterZero", {"0"}, "", "", kSlogUsage, 1, kNoCalls},
        Case{"RouterLetters", {"seven"}, "", "", kSlogUsage, 1, kNoCalls}),
    case_name);

// What differs between the two tools without a count: the program, the command it must send to the
// router, and its usage text.
struct Reader {
    const char* tool;
    const char* command;
    std::string usage;
};

class FixedLogs : public testing::TestWithParam<Reader> {};

// The checks run in turn in one test, and a mismatch does not stop the later ones; the case name
// in the trace tells which one failed.
TEST_P(FixedLogs, FilteredAndRefused) {
    const Reader& r = GetParam();
    const std::string tool = r.tool;
    check(tool, {"Whole", {"7"}, answers(kCrLf), kCrLf, "", 0, {ask(r.command)}});
    check(tool, {"Filtered", {"-p", "t", "7"}, answers(kCrLf), "two\r\nthree\r\n", "", 0, {ask(r.command)}});
    check(tool, {"NoneMatch", {"-p", "x", "7"}, answers(kCrLf), "", "", 3, {ask(r.command)}});
    // The answer holds text, yet result 1 must suppress it.
    check(tool, {"Failed", {"7"}, answers(kCrLf, 1), "", kNoAnswer, 2, {ask(r.command)}});
    // -n belongs to zv_slog alone, so getopt rejects it here.
    check(tool, {"NoCount", {"-n", "5", "7"}, "", "", tool + ": invalid option -- 'n'\n" + r.usage, 1, kNoCalls});
    check(tool, {"NoRouter", {"-p", "x"}, "", "", r.usage, 1, kNoCalls});
    check(tool, {"RouterZero", {"0"}, "", "", r.usage, 1, kNoCalls});
}

// Reader has no case name, so the tool's name serves as the test's; letters, digits and
// underscores are what googletest accepts there.
INSTANTIATE_TEST_SUITE_P(Tools, FixedLogs,
                         testing::Values(Reader{"zv_klog", "dmesg", kKlogUsage}, Reader{"zv_rlog", "rlog", kRlogUsage}),
                         [](const testing::TestParamInfo<Reader>& p) { return std::string(p.param.tool); });

}  // namespace
}  // namespace zvtest

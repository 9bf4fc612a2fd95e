/*
 * Runs zv_status against scripted router answers and checks what it prints, the status it ends
 * with and the requests it sends. The table at the end holds one row per situation: the arguments,
 * the script for the doubles, then the expected output, error text, exit status and calls. Rows
 * start with refused arguments, go on to whole answers and single values picked out of them, and
 * end mostly with failures. Statuses separate the outcomes: 1 for usage, 2 for a request that
 * failed or got no answer, 3 for a subcategory that yields no value.
 */
#include "case.hpp"

namespace zvtest {
namespace {

const std::string kUsage = "usage zv_status <id> <category> [<subcategory>]\n";
// Expected wherever the arguments are refused: the tool must print its usage before it sends a
// single request.
const std::vector<std::string> kNoCalls;

// Several rows depend on this exact text. The first capital P is the one in IP, and wwan0 stands
// after the last colon, so searching for it finds the word but no value.
const std::string kPpp = "State: up\r\nIP: 10.0.0.5\r\nName: wwan0\r\n";

class Status : public testing::TestWithParam<Case> {};
TEST_P(Status, Read) { check("zv_status", GetParam()); }

// A value is found by plain text search: the first occurrence of the subcategory, then the next
// colon, then two characters skipped, then everything up to the line feed less a carriage return
// before it. In InsideAValue, "up" matches at offset 7, the next colon is the one after IP at
// offset 13, and reading from offset 15 gives 10.0.0.5.
INSTANTIATE_TEST_SUITE_P(
    Cases, Status,
    testing::Values(
        Case{"NoArguments", {}, "", "", kUsage, 1, kNoCalls},
        Case{"OneArgument", {"7"}, "", "", kUsage, 1, kNoCalls},
        Case{"RouterZero", {"0", "ppp"}, "", "", kUsage, 1, kNoCalls},
        Case{"RouterNegative", {"-2", "ppp"}, "", "", kUsage, 1, kNoCalls},
        Case{"RouterLetters", {"x", "ppp"}, "", "", kUsage, 1, kNoCalls},
        Case{"WholeCategory", {"7", "ppp"}, answers(kPpp), kPpp, "", 0, {ask("status -v ppp")}},
        Case{"RouterDigitsThenLetters", {"7b", "ppp"}, answers(kPpp), kPpp, "", 0, {ask("status -v ppp")}},
        Case{"CategoryQuoted", {"7", "a b;c"}, answers(""), "", "", 0, {ask("status -v 'a b;c'")}},
        Case{"Value", {"7", "ppp", "IP"}, answers(kPpp), "10.0.0.5", "", 0, {ask("status -v ppp")}},
        Case{"FurtherArgumentsIgnored", {"7", "ppp", "Name", "IP"}, answers(kPpp), "wwan0", "", 0,
             {ask("status -v ppp")}},
        Case{"CarriageReturnDropped", {"7", "ppp", "abc"}, answers("abc: abc\r\n"), "abc", "", 0,
             {ask("status -v ppp")}},
        // Lines ending in a line feed alone keep their last character.
        Case{"LineFeedOnlyKeepsLastLetter", {"7", "ppp", "abc"}, answers("abc: abc\n"), "abc", "", 0,
             {ask("status -v ppp")}},
        Case{"OneCharacterValue", {"7", "ppp", "n"}, answers("n: x\n"), "x", "", 0, {ask("status -v ppp")}},
        Case{"EmptyValue", {"7", "ppp", "n"}, answers("n: \r\nm: y\r\n"), "", "", 0, {ask("status -v ppp")}},
        Case{"LastLineWithoutLineEnd", {"7", "ppp", "Name"}, answers("IP: 1\r\nName: wwan0"), "wwan0", "", 0,
             {ask("status -v ppp")}},
        Case{"FirstOccurrenceAnywhere", {"7", "ppp", "P"}, answers(kPpp), "10.0.0.5", "", 0, {ask("status -v ppp")}},
        Case{"InsideAValue", {"7", "ppp", "up"}, answers("State: up\r\nIP: 10.0.0.5\r\n"), "10.0.0.5", "", 0,
             {ask("status -v ppp")}},
        Case{"ColonOnALaterLine", {"7", "ppp", "title"}, answers("title\r\nIP: 10.0.0.5\r\n"), "10.0.0.5", "", 0,
             {ask("status -v ppp")}},
        Case{"EmptySubcategoryMatchesAtTheStart", {"7", "ppp", ""}, answers(kPpp), "up", "", 0,
             {ask("status -v ppp")}},
        Case{"SecondCharacterSkippedWhateverItIs", {"7", "ppp", "IP"}, answers("IP:=10\r\n"), "10", "", 0,
             {ask("status -v ppp")}},
        Case{"ColonLastInAnswer", {"7", "ppp", "IP"}, answers("IP:"), "", "", 0, {ask("status -v ppp")}},
        Case{"ColonThenLineEnd", {"7", "ppp", "IP"}, answers("IP:\n"), "", "", 0, {ask("status -v ppp")}},
        Case{"LongValueCutTo511", {"7", "ppp", "v"}, answers("v: " + std::string(600, 'x') + "\r\n"),
             std::string(511, 'x'), "", 0, {ask("status -v ppp")}},
        Case{"NotFound", {"7", "ppp", "Signal"}, answers(kPpp), "", "", 3, {ask("status -v ppp")}},
        Case{"NoColonAfter", {"7", "ppp", "wwan0"}, answers(kPpp), "", "", 3, {ask("status -v ppp")}},
        Case{"CommandFailed", {"7", "ppp"}, answers("status: unknown category\n", 1), "", "", 2,
             {ask("status -v ppp")}},
        Case{"CommandFailedWithSubcategory", {"7", "ppp", "IP"}, answers(kPpp, 4), "", "", 2,
             {ask("status -v ppp")}},
        Case{"NoAnswer", {"7", "ppp", "IP"}, answers("unreachable", -1), "", "", 2, {ask("status -v ppp")}},
        Case{"CommandBeyondItsBound", {"7", std::string(8200, 'a')}, "", "", kUsage, 1, kNoCalls}),
    case_name);

}  // namespace
}  // namespace zvtest

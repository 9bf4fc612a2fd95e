/*
 * Checks the exact sed and grep commands that zv_paramchange and zv_paraminfo build, and what they
 * make of the answers. Both form the key from function and parameter in upper case, as LAN_IP=,
 * and the file name from the function in lower case, below a profile directory if one is given.
 * Nothing is run here: the answers are scripted, so a row shows the text of a command and not its
 * effect on a file. Both tools end with 1 for wrong usage, 2 for no answer and 3 for a command
 * that failed.
 */
#include "case.hpp"

namespace zvtest {
namespace {

// Expected word for word. For a bad option the message about that option comes first and this
// follows it.
const std::string kChangeUsage = "usage zv_paramchange -f <function> -p <param>[-r <profile>] <id> <value>\n";
const std::string kInfoUsage = "usage zv_paramchange -f <function> -p <param>[-r <profile>] <id> \n";
// Refused command lines must not reach the router, even though their rows have an answer scripted.
const std::vector<std::string> kNoCalls;

class ParamChange : public testing::TestWithParam<Case> {};
TEST_P(ParamChange, Change) { check("zv_paramchange", GetParam()); }

// Without a profile its place in the path stays empty, which gives the double slash in
// /etc//settings.lan. Characters special to sed are escaped in the key and the value, so x/y&z\w
// is sent as x\/y\&z\\w, but the file name keeps its dot as it is. A quote in the value closes the
// shell word, is added escaped and opens the word again. Error texts show the function as typed
// and the parameter in upper case. The value of 8160 characters would make a command of 8212 and
// is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParamChange,
    testing::Values(
        Case{"Plain", {"-f", "lan", "-p", "ip", "7", "10.0.0.1"}, answers(""), "", "", 0,
             {ask("sed -e 's/\\(LAN_IP=\\).*/\\110.0.0.1/' -i '/etc//settings.lan'")}},
        Case{"MixedCaseFunction", {"-f", "WiFi", "-p", "Ssid", "7", "lab"}, answers(""), "", "", 0,
             {ask("sed -e 's/\\(WIFI_SSID=\\).*/\\1lab/' -i '/etc//settings.wifi'")}},
        Case{"Profile", {"-r", "p1", "-f", "lan", "-p", "ip", "7", "v"}, answers(""), "", "", 0,
             {ask("sed -e 's/\\(LAN_IP=\\).*/\\1v/' -i '/etc/p1/settings.lan'")}},
        Case{"SpecialCharactersEscaped", {"-f", "a.b", "-p", "c*", "7", "x/y&z\\w"}, answers(""), "", "", 0,
             {ask("sed -e 's/\\(A\\.B_C\\*=\\).*/\\1x\\/y\\&z\\\\w/' -i '/etc//settings.a.b'")}},
        Case{"QuoteInValue", {"-f", "lan", "-p", "name", "7", "it's"}, answers(""), "", "", 0,
             {ask("sed -e 's/\\(LAN_NAME=\\).*/\\1it'\\''s/' -i '/etc//settings.lan'")}},
        Case{"EmptyValue", {"-f", "lan", "-p", "ip", "7", ""}, answers(""), "", "", 0,
             {ask("sed -e 's/\\(LAN_IP=\\).*/\\1/' -i '/etc//settings.lan'")}},
        Case{"OptionsAfterTheId", {"7", "v", "-f", "lan", "-p", "ip"}, answers(""), "", "", 0,
             {ask("sed -e 's/\\(LAN_IP=\\).*/\\1v/' -i '/etc//settings.lan'")}},
        Case{"ValueLikeAnOptionAfterDoubleDash", {"-f", "lan", "-p", "ip", "--", "7", "-5"}, answers(""), "", "", 0,
             {ask("sed -e 's/\\(LAN_IP=\\).*/\\1-5/' -i '/etc//settings.lan'")}},
        Case{"LastOptionWins", {"-f", "x", "-f", "lan", "-p", "ip", "7", "v", "w"}, answers(""), "", "", 0,
             {ask("sed -e 's/\\(LAN_IP=\\).*/\\1v/' -i '/etc//settings.lan'")}},
        Case{"EditFailed", {"-f", "Lan", "-p", "ip", "7", "v"}, answers("sed: can't read", 2), "",
             "Error with change item IP in configuration Lan to value v\n", 3,
             {ask("sed -e 's/\\(LAN_IP=\\).*/\\1v/' -i '/etc//settings.lan'")}},
        Case{"NoAnswer", {"-f", "lan", "-p", "ip", "7", "v"}, answers("router 7 unreachable", -1), "",
             "Comunaction error: router 7 unreachable\n", 2,
             {ask("sed -e 's/\\(LAN_IP=\\).*/\\1v/' -i '/etc//settings.lan'")}},
        Case{"ValueLikeAnOption", {"-f", "lan", "-p", "ip", "7", "-5"}, answers(""), "",
             "zv_paramchange: invalid option -- '5'\n" + kChangeUsage, 1, kNoCalls},
        Case{"NoFunction", {"-p", "ip", "7", "v"}, answers(""), "", kChangeUsage, 1, kNoCalls},
        Case{"NoParameter", {"-f", "lan", "7", "v"}, answers(""), "", kChangeUsage, 1, kNoCalls},
        Case{"NoRouter", {"-f", "lan", "-p", "ip"}, answers(""), "", kChangeUsage, 1, kNoCalls},
        Case{"RouterZero", {"-f", "lan", "-p", "ip", "0", "v"}, answers(""), "", kChangeUsage, 1, kNoCalls},
        Case{"NoValue", {"-f", "lan", "-p", "ip", "7"}, answers(""), "", kChangeUsage, 1, kNoCalls},
        Case{"ProfileWithoutValue", {"-f", "lan", "-p", "ip", "7", "v", "-r"}, answers(""), "",
             "zv_paramchange: option requires an argument -- 'r'\n" + kChangeUsage, 1, kNoCalls},
        Case{"CommandBeyondItsBound", {"-f", "lan", "-p", "ip", "7", std::string(8160, 'v')}, answers(""), "",
             kChangeUsage, 1, kNoCalls}),
    case_name);

// The counterpart to the refused row above: a command of exactly 8191 characters still goes out.
TEST(ParamChange, LongestCommandIsSent) {
    // sed -e 's/\(LAN_IP=\).*/\1<value>/' -i '/etc//settings.lan' is 52 characters and the value.
    const std::string value(8191 - 52, 'v');
    // The value has 8139 characters, none of which needs escaping, so 52 + 8139 gives 8191.
    const Outcome got = run_tool("zv_paramchange", {"-f", "lan", "-p", "ip", "7", value}, answers(""));
    EXPECT_EQ(got.status, 0) << got.err;
    // Comparing the whole command shows that neither the value nor the file name after it was cut
    // short.
    EXPECT_EQ(got.calls, std::vector<std::string>{ask("sed -e 's/\\(LAN_IP=\\).*/\\1" + value +
                                                      "/' -i '/etc//settings.lan'")});
}

class ParamInfo : public testing::TestWithParam<Case> {};
// The same kind of row as above, but here the scripted answer matters more, as the tool takes the
// value out of it.
TEST_P(ParamInfo, Search) { check("zv_paraminfo", GetParam()); }

// The answer is printed from behind its first "=", so a=b keeps its own "=" and a second matching
// line is shown whole, key included. A line end already there is not doubled, and an empty value
// prints an empty line. An answer without "=" counts as not found, like status 1 from grep. The
// key stands behind -e, so one that begins with a dash is still a pattern. The bound is far lower
// than for a change: 480 letters make a command of 516 characters, which is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParamInfo,
    testing::Values(
        Case{"Value", {"-f", "lan", "-p", "ip", "7"}, answers("LAN_IP=5\n"), "5\n", "", 0,
             {ask("grep -e 'LAN_IP=' '/etc//settings.lan'")}},
        Case{"ValueWithEquals", {"-f", "lan", "-p", "opt", "7"}, answers("LAN_OPT=a=b\n"), "a=b\n", "", 0,
             {ask("grep -e 'LAN_OPT=' '/etc//settings.lan'")}},
        Case{"SeveralLines", {"-f", "lan", "-p", "ip", "7"}, answers("LAN_IP=1\nWLAN_IP=2\n"), "1\nWLAN_IP=2\n", "", 0,
             {ask("grep -e 'LAN_IP=' '/etc//settings.lan'")}},
        Case{"Profile", {"-f", "Lan", "-p", "IP", "-r", "p 1", "7"}, answers("LAN_IP=\n"), "\n", "", 0,
             {ask("grep -e 'LAN_IP=' '/etc/p 1/settings.lan'")}},
        Case{"KeyLikeAnOption", {"-f", "-x", "-p", "ip", "7"}, answers("-X_IP=1\n"), "1\n", "", 0,
             {ask("grep -e '-X_IP=' '/etc//settings.-x'")}},
        Case{"SpecialCharactersEscaped", {"-f", "a.b", "-p", "[c]^$", "7"}, answers("A.B_[C]^$=1\n"), "1\n", "", 0,
             {ask("grep -e 'A\\.B_\\[C\\]\\^\\$=' '/etc//settings.a.b'")}},
        Case{"NotFound", {"-f", "Lan", "-p", "ip", "7"}, answers("", 1), "", "Error with search item IP in configuration Lan.\n",
             3, {ask("grep -e 'LAN_IP=' '/etc//settings.lan'")}},
        Case{"AnswerWithoutEquals", {"-f", "lan", "-p", "ip", "7"}, answers("odd\n"), "",
             "Error with search item IP in configuration lan.\n", 3, {ask("grep -e 'LAN_IP=' '/etc//settings.lan'")}},
        Case{"NoAnswer", {"-f", "lan", "-p", "ip", "7"}, answers("down", -1), "", "Comunaction error: down\n", 2,
             {ask("grep -e 'LAN_IP=' '/etc//settings.lan'")}},
        Case{"NoFunction", {"-p", "ip", "7"}, answers(""), "", kInfoUsage, 1, kNoCalls},
        Case{"NoParameter", {"-f", "lan", "7"}, answers(""), "", kInfoUsage, 1, kNoCalls},
        Case{"NoRouter", {"-f", "lan", "-p", "ip"}, answers(""), "", kInfoUsage, 1, kNoCalls},
        Case{"RouterLetters", {"-f", "lan", "-p", "ip", "x"}, answers(""), "", kInfoUsage, 1, kNoCalls},
        Case{"UnknownOption", {"-f", "lan", "-p", "ip", "-q", "7"}, answers(""), "",
             "zv_paraminfo: invalid option -- 'q'\n" + kInfoUsage, 1, kNoCalls},
        // grep would read a line end in its pattern as a second pattern.
        Case{"LineEndInKey", {"-f", "lan", "-p", "a\nb", "7"}, answers(""), "", kInfoUsage, 1, kNoCalls},
        Case{"CommandBeyondItsBound", {"-f", "lan", "-p", std::string(480, 'p'), "7"}, answers(""), "", kInfoUsage, 1,
             kNoCalls}),
    case_name);

}  // namespace
}  // namespace zvtest

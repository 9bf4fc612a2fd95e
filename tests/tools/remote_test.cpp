/*
 * Checks that zv_remote sends its command to the router unchanged and hands back the answer and
 * the exit status. The table covers argument checks and scripted answers. The later tests use the
 * doubles' shell mode, where a real shell runs the command and linked recorder programs note the
 * arguments they receive, so quoting is tested from end to end.
 */
#include <unistd.h>

#include "case.hpp"

namespace zvtest {
namespace {

const std::string kUsage = "usage zv_remote <id> <command>\n";
const std::vector<std::string> kNoCalls;

// The command goes in through literal, because quotes and backslashes are escaped in the call
// record.
std::string call(const std::string& router, const std::string& command) {
    return "pipe_request " + router + " remote_process " + literal(command);
}

class Remote : public testing::TestWithParam<Case> {};
TEST_P(Remote, Run) { check("zv_remote", GetParam()); }

// Status 120 stands for wrong usage and for no answer, yet a command may also exit with 120. The
// stream tells them apart: the command's text goes to standard output, the tool's own trouble to
// standard error. One line end is added to every answer printed, even if it is empty or already
// ends in one, so "b\n" comes out as "b\n\n".
INSTANTIATE_TEST_SUITE_P(
    Cases, Remote,
    testing::Values(
        Case{"NoArguments", {}, "", "", kUsage, 120, kNoCalls},
        Case{"OneArgument", {"7"}, "", "", kUsage, 120, kNoCalls},
        Case{"ThreeArguments", {"7", "uptime", "-a"}, "", "", kUsage, 120, kNoCalls},
        Case{"RouterZero", {"0", "uptime"}, "", "", kUsage, 120, kNoCalls},
        Case{"RouterNegative", {"-3", "uptime"}, "", "", kUsage, 120, kNoCalls},
        Case{"RouterLetters", {"abc", "uptime"}, "", "", kUsage, 120, kNoCalls},
        Case{"RouterBelowIntRange", {"-4294967297", "uptime"}, "", "", kUsage, 120, kNoCalls},
        Case{"DoubleDashIsNoOption", {"--", "7"}, "", "", kUsage, 120, kNoCalls},
        Case{"RouterDigitsThenLetters", {"7abc", "uptime"}, "pipe remote_process 0 \"up 3 days\"",
             "up 3 days\n", "", 0, {call("7", "uptime")}},
        Case{"RouterLeadingBlanks", {" \t7", "uptime"}, "pipe remote_process 0 \"x\"", "x\n", "", 0,
             {call("7", "uptime")}},
        // Plain atoi would wrap this to router 1; beyond int is no number.
        Case{"RouterBeyondIntIsNone", {"4294967297", "uptime"}, "pipe remote_process 0 \"x\"", "", kUsage, 120,
             kNoCalls},
        Case{"RouterLargest", {"2147483647", "uptime"}, "pipe remote_process 0 \"x\"", "x\n", "", 0,
             {call("2147483647", "uptime")}},
        Case{"CommandSentUnchanged", {"7", "cat '/etc/a b' | grep -c \"x\" ; echo $HOME"},
             "pipe remote_process 0 \"1\"", "1\n", "", 0,
             {call("7", "cat '/etc/a b' | grep -c \"x\" ; echo $HOME")}},
        Case{"CommandLikeAnOption", {"7", "-l"}, "pipe remote_process 0 \"\"", "\n", "", 0, {call("7", "-l")}},
        Case{"EmptyCommandEmptyAnswer", {"7", ""}, "pipe remote_process 0 \"\"", "\n", "", 0, {call("7", "")}},
        Case{"AnswerLineEndKept", {"7", "ls"}, "pipe remote_process 0 \"a\\r\\nb\\n\"", "a\r\nb\n\n", "", 0,
             {call("7", "ls")}},
        Case{"CommandFailedStatusHandedOn", {"7", "false"}, "pipe remote_process 3 \"no such file\"",
             "no such file\n", "", 3, {call("7", "false")}},
        Case{"CommandStatus120OnStdout", {"7", "exit 120"}, "pipe remote_process 120 \"bye\"", "bye\n", "", 120,
             {call("7", "exit 120")}},
        Case{"NoAnswer", {"7", "uptime"}, "pipe remote_process -1 \"router 7 unreachable\"", "",
             "router 7 unreachable\n", 120, {call("7", "uptime")}}),
    case_name);

TEST(Remote, LongestAnswerPrintedWhole) {
    // 8191 characters must arrive uncut, with the added line end after them.
    const std::string answer(8191, 'a');
    const Outcome got = run_tool("zv_remote", {"7", "yes"}, "pipe remote_process 0 " + literal(answer));
    EXPECT_EQ(got.out, answer + "\n");
    EXPECT_EQ(got.status, 0);
}

// In the doubles' shell mode the command runs through a real /bin/sh, and
// the router programs it names record the argv they were given.
TEST(Remote, ShellModeDeliversArguments) {
    // Holds the router's programs and has to live until run_tool returns, as the command looks
    // them up there.
    TempDir programs;
    // The link's name is what the recorder reports after "exec", here status.
    ASSERT_EQ(symlink(ZV_RECORDER, (programs.path() + "/status").c_str()), 0);
    const Outcome got = run_tool("zv_remote", {"7", "status -v 'a  b' \"$(echo c)\" 'd\"e'; echo done"},
                                 "shell " + literal(programs.path()));
    // The first line end is echo's own, the second is the one zv_remote adds.
    EXPECT_EQ(got.out, "done\n\n");
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, 0);
    // First comes the request with the command as typed, then what the shell made of it: the two
    // blanks in 'a  b' survive, $(echo c) has become c, and the quote in d"e is escaped by the
    // record.
    EXPECT_EQ(got.calls, (std::vector<std::string>{call("7", "status -v 'a  b' \"$(echo c)\" 'd\"e'; echo done"),
                                                   "exec status \"-v\" \"a  b\" \"c\" \"d\\\"e\""}));
}

TEST(Remote, ShellModeHandsOnExitStatus) {
    // Left empty, as echo and exit are built into the shell.
    TempDir programs;
    const Outcome got = run_tool("zv_remote", {"7", "echo out; echo err >&2; exit 4"},
                                 "shell " + literal(programs.path()));
    // What the command writes to standard error comes back in the same answer and is printed on
    // standard output.
    EXPECT_EQ(got.out, "out\nerr\n\n");
    EXPECT_EQ(got.status, 4);
}

}  // namespace
}  // namespace zvtest

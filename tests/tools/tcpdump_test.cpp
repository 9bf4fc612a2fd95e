/*
 * Runs zv_tcpdump against scripted router answers and checks the three requests it can send: start
 * a capture in the background, stop it, and read its log. The first table covers options, failures
 * of each request and length bounds; a second group sends a signal during the wait. Order matters
 * throughout, since a failed request ends the run and the later ones must be absent from the
 * recorded calls. Modes differ in which requests they send and whether the log is printed: -b
 * never reads, -q reads but prints nothing, -r only reads.
 */
#include <csignal>

#include "case.hpp"

namespace zvtest {
namespace {

const std::string kUsage = "usage zv_tcpdump [-q || -b || -r] -t <timeout> [-i <interface>] <id> <expression>\n";
const std::vector<std::string> kNoCalls;

// The arguments must bring their own leading blank, as in start(" icmp"), because they are
// appended straight after -v. The closing ampersand lets the router's shell return while the
// capture goes on, so the tool can time the wait itself.
std::string start(const std::string& arguments) {
    return ask("tcpdump -v" + arguments + " > /var/data/tcpdump.log 2>/dev/null &");
}
const std::string kStop = ask("killall tcpdump");
const std::string kRead = ask("cat /var/data/tcpdump.log");

// Every request succeeds; the log holds two lines.
const std::string kLog = "12:00:00 IP a > b\n12:00:01 IP b > a\n";
// One line answers all three requests, so the start and stop requests get the log text too. The
// empty output expected with -b therefore also shows that their answers are not printed.
const std::string kAllWell = "pipe remote_process 0 " + literal(kLog);

// The start, stop and read requests answer with these results in turn.
std::string results(int start_result, int stop_result = 0, int read_result = 0) {
    // All three lines are written even if the tool gives up early. With results(5) the start
    // fails, the tool ends with 5, and the two remaining answers go unused. A result of -1 means
    // no answer and ends the tool with 120, while a positive one becomes its exit status.
    return "pipe remote_process " + std::to_string(start_result) + " \"\"\n" + "pipe remote_process " +
           std::to_string(stop_result) + " \"\"\n" + "pipe remote_process " + std::to_string(read_result) + " " +
           literal(kLog) + "\n";
}

class Tcpdump : public testing::TestWithParam<Case> {};
// The bounds in the table count characters after quoting. "-i " takes 3, so 124 plain letters make
// 127 and fit, while 125 make 128 and do not. A name of 123 dots gains two quotes and also reaches
// 128. An expression of 470 letters makes a command of 519 characters, beyond 511.
TEST_P(Tcpdump, Capture) { check("zv_tcpdump", GetParam()); }

// Cases that capture wait their -t of one second.
INSTANTIATE_TEST_SUITE_P(
    Cases, Tcpdump,
    testing::Values(
        Case{"CaptureAndPrint", {"-t", "1", "7"}, kAllWell, kLog, "", 0, {start(""), kStop, kRead}},
        Case{"InterfaceAndExpression", {"-t", "1", "-i", "eth0", "7", "icmp and host 10.0.0.1", "ignored"}, kAllWell,
             kLog, "", 0, {start(" -i eth0 'icmp and host 10.0.0.1'"), kStop, kRead}},
        Case{"PlainExpression", {"-t1", "7", "icmp"}, kAllWell, kLog, "", 0, {start(" icmp"), kStop, kRead}},
        Case{"Quiet", {"-q", "-t", "1", "7"}, kAllWell, "", "", 0, {start(""), kStop, kRead}},
        Case{"LastModeWins", {"-r", "-q", "-t", "1", "7"}, kAllWell, "", "", 0, {start(""), kStop, kRead}},
        Case{"Background", {"-b", "-t", "1", "7"}, kAllWell, "", "", 0, {start(""), kStop}},
        Case{"ReadOnly", {"-r", "7", "icmp"}, kAllWell, kLog, "", 0, {kRead}},
        Case{"ReadOnlyIgnoresTimeoutAndInterface", {"-r", "-t", "0", "-i", std::string(200, 'i'), "7"}, kAllWell,
             kLog, "", 0, {kRead}},
        Case{"StartNoAnswer", {"-t", "1", "7"}, results(-1), "", "No answer from router (start tcpdump).\n", 120,
             {start("")}},
        Case{"StartFailed", {"-t", "1", "7"}, results(5), "", "Tcpdump process is not start.\n", 5, {start("")}},
        Case{"StopNoAnswer", {"-t", "1", "7"}, results(0, -1), "", "No answer from router. (kill tcpdump)\n", 120,
             {start(""), kStop}},
        Case{"StopFailed", {"-t", "1", "7"}, results(0, 1), "", "Tcpdump process is not running.\n", 1,
             {start(""), kStop}},
        Case{"ReadNoAnswer", {"-r", "7"}, "pipe remote_process -1 \"\"", "", "No answer from router (read tcpdump).\n",
             120, {kRead}},
        Case{"ReadFailed", {"-r", "7"}, "pipe remote_process 1 \"cat: no such file\"", "",
             "File with tcpdump log is not found.\n", 1, {kRead}},
        Case{"NoTimeout", {"7"}, kAllWell, "", kUsage, 1, kNoCalls},
        Case{"TimeoutZero", {"-t", "0", "7"}, kAllWell, "", kUsage, 1, kNoCalls},
        Case{"TimeoutLetters", {"-b", "-t", "soon", "7"}, kAllWell, "", kUsage, 1, kNoCalls},
        Case{"UnknownOption", {"-x", "-t", "1", "7"}, kAllWell, "", "zv_tcpdump: invalid option -- 'x'\n" + kUsage, 1,
             kNoCalls},
        Case{"InterfaceWithoutValue", {"-t", "1", "7", "-i"}, kAllWell, "",
             "zv_tcpdump: option requires an argument -- 'i'\n" + kUsage, 1, kNoCalls},
        Case{"NoRouter", {"-t", "1"}, kAllWell, "", kUsage, 1, kNoCalls},
        Case{"RouterZero", {"-r", "0"}, kAllWell, "", kUsage, 1, kNoCalls},
        // "-i " and the quoted name must fit 127 characters, the command 511.
        Case{"InterfaceFitsItsBound", {"-b", "-t", "1", "-i", std::string(124, 'i'), "7"}, kAllWell, "", "", 0,
             {start(" -i " + std::string(124, 'i')), kStop}},
        Case{"InterfaceBeyondItsBound", {"-t", "1", "-i", std::string(125, 'i'), "7"}, kAllWell, "", kUsage, 1,
             kNoCalls},
        Case{"InterfaceBeyondItsBoundOnceQuoted", {"-t", "1", "-i", std::string(123, '.'), "7"}, kAllWell, "", kUsage,
             1, kNoCalls},
        Case{"ExpressionBeyondTheCommandBound", {"-t", "1", "7", std::string(470, 'e')}, kAllWell, "", kUsage, 1,
             kNoCalls}),
    case_name);

// Ended from outside during the wait, the tool still stops the capture,
// reads nothing, and ends as the signal would have ended it.
struct Ended {
    std::string name;
    // Each row gives -t 30, long enough for the signal to arrive while the tool is still waiting
    // and not after a normal end.
    std::vector<std::string> args;
    int signal;
};

class TcpdumpEnded : public testing::TestWithParam<Ended> {};

TEST_P(TcpdumpEnded, StopsTheCapture) {
    const Ended& c = GetParam();
    std::string line = "zv_tcpdump";
    for (const std::string& arg : c.args) line += " " + arg;
    SCOPED_TRACE(c.name + ": " + line + ", then signal " + std::to_string(c.signal));
    // The signal is tied to the start request, so it cannot arrive before there is a capture to
    // stop.
    const Outcome got = run_tool("zv_tcpdump", c.args, kAllWell, {}, {}, {.after_call = start(""), .number = c.signal});
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "");
    // This is what tells a signalled background run from a completed one, as both send only start
    // and stop. SIGTERM is 15, so 143 is expected instead of 0.
    EXPECT_EQ(got.status, 128 + c.signal);
    // The extra parentheses keep the preprocessor from splitting the braced list into separate
    // macro arguments at its comma.
    EXPECT_EQ(got.calls, (std::vector<std::string>{start(""), kStop}));
}

INSTANTIATE_TEST_SUITE_P(Signals, TcpdumpEnded,
                         testing::Values(Ended{"Interrupt", {"-t", "30", "7"}, SIGINT},
                                         Ended{"Terminate", {"-t", "30", "7"}, SIGTERM},
                                         Ended{"HangUp", {"-t", "30", "7"}, SIGHUP},
                                         Ended{"QuietTerminate", {"-q", "-t", "30", "7"}, SIGTERM},
                                         Ended{"BackgroundInterrupt", {"-b", "-t", "30", "7"}, SIGINT},
                                         Ended{"BackgroundHangUp", {"-b", "-t", "30", "7"}, SIGHUP}),
                         [](const testing::TestParamInfo<Ended>& p) { return p.param.name; });

// A failed stop alone would end the tool with 1, as in StopFailed above. After a signal the
// message is still written, but the signal decides the exit status.
TEST(TcpdumpEnded, StopFailingStillEndsAsTheSignal) {
    const Outcome got = run_tool("zv_tcpdump", {"-t", "30", "7"}, results(0, 1), {}, {},
                                 {.after_call = start(""), .number = SIGTERM});
    EXPECT_EQ(got.err, "Tcpdump process is not running.\n");
    EXPECT_EQ(got.status, 128 + SIGTERM);
    EXPECT_EQ(got.calls, (std::vector<std::string>{start(""), kStop}));
}

}  // namespace
}  // namespace zvtest

// The readiness waiters, against the doubles and a recording ping.
#include <unistd.h>

#include <algorithm>

#include "case.hpp"

namespace zvtest {
namespace {

const std::string kRouterUsage = "usage zv_routerready [-t <timeout>] <id>\n";
const std::string kMobileUsage = "usage usage zv_mobileready [-t <timeout>] <id>\n";
const std::string kPingTimeout = "Timeout expired while ping to router.\n";
const std::string kConnectTimeout = "Timeout expired while connect to router.\n";
const std::string kMobileTimeout = "Timeout expired while router connect to mobile network.\n";
const std::vector<std::string> kNoCalls;

// Only zv_routerready looks up the address, once and before anything else. The expected calls of
// zv_mobileready hold no lookup and no ping.
const std::string kLookup = "pipe_request 7 remote_status_address null";
// "-c 1" reaches ping as one argument, so the recorder shows it within a single pair of quotes.
const std::string kPing = "exec ping \"-c 1\" \"127.42.0.7\"";
// The second phase of zv_routerready. The router counts as ready only when the result is 0 and the
// text is exactly "connection".
const std::string kEcho = "pipe_request 7 remote_process \"echo connection\"";
// zv_mobileready is satisfied by a result of 0 and a text without "Unassigned", so even an empty
// answer counts as ready.
const std::string kAsk = "pipe_request 7 remote_process \"status ppp | grep IP\"";

// Runs a waiter with a recording ping alone on the PATH.
class Waiter {
public:
    Waiter() { EXPECT_EQ(symlink(ZV_RECORDER, (programs_.path() + "/ping").c_str()), 0); }
    Outcome run(const std::string& tool, const std::vector<std::string>& args, const std::string& script) const {
        // The address is answered first in every script, so a test needs to describe only ping and
        // the later requests. Unless the script sets an exit status for ping, it succeeds.
        return run_tool(tool, args, "pipe remote_status_address 0 \"127.42.0.7\"\n" + script,
                        {"PATH=" + programs_.path()});
    }
    Outcome run_timed(const std::string& tool, const std::vector<std::string>& args, const std::string& script) const {
        // As run(), but each recorded call starts with its time in nanoseconds and a blank, which
        // the pacing test takes apart.
        return run_tool_timed(tool, args, "pipe remote_status_address 0 \"127.42.0.7\"\n" + script,
                              {"PATH=" + programs_.path()});
    }

private:
    TempDir programs_;
};

// The elapsed seconds are whole seconds of the clock: a run of less than a
// second may still cross into the next one.
void expect_seconds(const std::string& out, int low, int high) {
    // atoi alone would accept trailing text and turn an empty output into 0. Writing the number
    // back and comparing it admits only the plain number followed by one line feed.
    const int seconds = std::atoi(out.c_str());
    EXPECT_EQ(out, std::to_string(seconds) + "\n");
    EXPECT_GE(seconds, low);
    EXPECT_LE(seconds, high);
}

TEST(RouterReady, Usage) {
    // The first element names its type so that the compiler can deduce the list's element type;
    // the bare braces after it could not supply it.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"0"}, {"-t", "5"}, {"--", "-3"}, {"seven"}}) {
        const Outcome got = run_tool("zv_routerready", args, "");
        EXPECT_EQ(got.out, kRouterUsage);
        EXPECT_EQ(got.err, "");
        EXPECT_EQ(got.status, 1);
        EXPECT_EQ(got.calls, kNoCalls);
    }
    const Outcome got = run_tool("zv_routerready", {"-x", "7"}, "");
    EXPECT_EQ(got.err, "zv_routerready: invalid option -- 'x'\n");
    EXPECT_EQ(got.out, kRouterUsage);
    EXPECT_EQ(got.status, 1);
}

// A lost lookup ends the tool with 1 and in silence: no usage, no elapsed seconds and no message.
// The answer text "down" must not be taken for an address.
TEST(RouterReady, AddressLookupLost) {
    const Outcome got = run_tool("zv_routerready", {"7"}, "pipe remote_status_address -1 \"down\"");
    EXPECT_EQ(got.out + got.err, "");
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.calls, std::vector<std::string>{kLookup});
}

TEST(RouterReady, ReadyAtOnce) {
    const Outcome got = Waiter().run("zv_routerready", {"7"}, "pipe remote_process 0 \"connection\"");
    expect_seconds(got.out, 0, 1);
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.calls, (std::vector<std::string>{kLookup, "close_all_fds -1", kPing, kEcho}));
}

// The deadline does not wrap however large the limit.
TEST(RouterReady, LargestLimit) {
    // A limit of 2147483647 added to the current time exceeds 32 bits. A wrapped deadline would
    // lie in the past and could end the run with a timeout.
    const Outcome got = Waiter().run("zv_routerready", {"-t", "2147483647", "7"}, "pipe remote_process 0 \"connection\"");
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, 0);
}

TEST(RouterReady, PingFailsTwiceThenAnswers) {
    // What ping writes never reaches the tool's output.
    const Outcome got = Waiter().run("zv_routerready", {"-t", "3", "7"},
                                     "exit ping 1 1 0\noutput ping \"64 bytes from 127.42.0.7\\n\"\n"
                                     "pipe remote_process 1 \"connection\"\npipe remote_process 0 \"connection\"");
    expect_seconds(got.out, 0, 1);
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.calls, (std::vector<std::string>{kLookup, "close_all_fds -1", kPing, "close_all_fds -1", kPing,
                                                   "close_all_fds -1", kPing, kEcho, kEcho}));
}

TEST(RouterReady, PingNeverAnswers) {
    const Outcome got = Waiter().run("zv_routerready", {"-t", "1", "7"}, "exit ping 1");
    // The limit counts as passed only when the clock shows more than the given seconds, so -t 1
    // ends at 2 or, across a further clock tick, at 3.
    expect_seconds(got.out, 2, 3);
    EXPECT_EQ(got.err, kPingTimeout);
    EXPECT_EQ(got.status, 2);
    // The echo request belongs to the second phase and must not be sent before a ping has
    // succeeded.
    EXPECT_EQ(std::count(got.calls.begin(), got.calls.end(), kEcho), 0);
    EXPECT_GT(std::count(got.calls.begin(), got.calls.end(), kPing), 1) << "tries go on until the limit";
}

// A ping that cannot be started is treated like one that fails: the tool keeps trying until the
// limit and ends with the same message and status.
TEST(RouterReady, PingCannotBeStarted) {
    const TempDir empty;
    const Outcome got = run_tool("zv_routerready", {"-t", "1", "7"}, "pipe remote_status_address 0 \"127.42.0.7\"",
                                 {"PATH=" + empty.path()});
    expect_seconds(got.out, 2, 3);
    EXPECT_EQ(got.err, kPingTimeout);
    EXPECT_EQ(got.status, 2);
}

// A failed try in either phase is followed by a pause of 100 ms, so that
// at most ten tries, and one more at the edge, fall into any second.
struct Pacing {
    const char* name;
    std::string script;
    std::string try_call;  // the call record's line of one try
};

class RouterReadyPacing : public testing::TestWithParam<Pacing> {};

TEST_P(RouterReadyPacing, AtMostTenTriesASecond) {
    SCOPED_TRACE(std::string(GetParam().name) + ": zv_routerready -t 1 7");
    const Outcome got = Waiter().run_timed("zv_routerready", {"-t", "1", "7"}, GetParam().script);
    EXPECT_EQ(got.status, 2);
    std::vector<long long> times;
    for (const std::string& line : got.calls) {
        // Only the first blank separates the time from the call, as the call has blanks of its
        // own.
        const std::size_t blank = line.find(' ');
        if (line.substr(blank + 1) == GetParam().try_call) times.push_back(std::stoll(line.substr(0, blank)));
    }
    // Without a minimum, a tool that gave up after a try or two would pass the upper bound below.
    ASSERT_GE(times.size(), 5u) << "tries go on until the limit";
    std::size_t most = 0;
    // A window of one second slides over the times, which are in ascending order, so last never
    // has to move back. It stops at the first try a full second or more after first, and last -
    // first is the number of tries inside. With tries at 0, 100, ... 1000 ms the first window
    // holds ten, because the one at 1000 ms is already outside.
    for (std::size_t first = 0, last = 0; first < times.size(); ++first) {
        while (last < times.size() && times[last] - times[first] < 1000000000LL) ++last;
        most = std::max(most, last - first);
    }
    EXPECT_LE(most, 11u) << times.size() << " tries";
}

// The first script never leaves the ping phase. In the second, ping succeeds at once and the wrong
// text keeps the tool in the echo phase.
INSTANTIATE_TEST_SUITE_P(Phases, RouterReadyPacing,
                         testing::Values(Pacing{"PingFailsAtOnce", "exit ping 1", kPing},
                                         Pacing{"WrongAnswerAtOnce", "pipe remote_process 0 \"no\"", kEcho}),
                         [](const testing::TestParamInfo<Pacing>& p) { return std::string(p.param.name); });

struct NeverReady {
    const char* name;
    std::string answer;
};

class RouterNeverConnects : public testing::TestWithParam<NeverReady> {};

// "connection" with a line end, or with a failed result, never counts.
TEST_P(RouterNeverConnects, UntilTheLimit) {
    const Outcome got = Waiter().run("zv_routerready", {"-t", "1", "7"}, GetParam().answer);
    expect_seconds(got.out, 2, 3);
    EXPECT_EQ(got.err, kConnectTimeout);
    EXPECT_EQ(got.status, 2);
    // Fatal on purpose: the next check reads four elements and would run past the end of a shorter
    // list.
    ASSERT_GE(got.calls.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(got.calls.begin(), got.calls.begin() + 4),
              (std::vector<std::string>{kLookup, "close_all_fds -1", kPing, kEcho}));
    // From the fourth call on, everything must be an echo request. Once ping has answered, the
    // tool does not go back to it.
    EXPECT_EQ(std::count(got.calls.begin() + 3, got.calls.end(), kEcho), static_cast<long>(got.calls.size() - 3));
}

// Each answer differs from a good one in a single respect: a line end after the word, a result of
// 1, or a result of -1.
INSTANTIATE_TEST_SUITE_P(Answers, RouterNeverConnects,
                         testing::Values(NeverReady{"LineEnd", "pipe remote_process 0 \"connection\\n\""},
                                         NeverReady{"FailedResult", "pipe remote_process 1 \"connection\""},
                                         NeverReady{"NoAnswer", "pipe remote_process -1 \"connection\""}),
                         [](const testing::TestParamInfo<NeverReady>& p) { return std::string(p.param.name); });

TEST(MobileReady, Usage) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"0"}, {"-t", "5"}, {"x"}}) {
        const Outcome got = run_tool("zv_mobileready", args, "");
        EXPECT_EQ(got.out, kMobileUsage);
        EXPECT_EQ(got.status, 1);
        EXPECT_EQ(got.calls, kNoCalls);
    }
    const Outcome got = run_tool("zv_mobileready", {"7", "-t"}, "");
    EXPECT_EQ(got.err, "zv_mobileready: option requires an argument -- 't'\n");
    EXPECT_EQ(got.out, kMobileUsage);
    EXPECT_EQ(got.status, 1);
}

struct MobileCase {
    const char* name;
    std::string script;
    // Counts the successful try as well, so the tool sleeps one time less than this.
    int tries;
};

class MobileReadyAnswers : public testing::TestWithParam<MobileCase> {};

// A try that is not ready sleeps a second before the next.
TEST_P(MobileReadyAnswers, ReadyAfterTheTries) {
    const Outcome got = run_tool("zv_mobileready", {"-t", "5", "7"}, GetParam().script);
    // Three tries mean two sleeps of a second, so 2 is expected, or 3 if the run crosses one more
    // clock tick.
    expect_seconds(got.out, GetParam().tries - 1, GetParam().tries);
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.calls, std::vector<std::string>(GetParam().tries, kAsk));
}

// The word is matched with its capital letter, so "unassigned" passes as ready. It blocks wherever
// it stands: in UnassignedThenAddress the first line holds an address, yet the second line makes
// the tool try again.
INSTANTIATE_TEST_SUITE_P(
    Answers, MobileReadyAnswers,
    testing::Values(MobileCase{"AddressAtOnce", "pipe remote_process 0 \"IP: 10.64.0.2\\r\\n\"", 1},
                    MobileCase{"EmptyAnswer", "pipe remote_process 0 \"\"", 1},
                    MobileCase{"OtherLetterCaseCounts", "pipe remote_process 0 \"IP: unassigned\"", 1},
                    MobileCase{"UnassignedThenAddress",
                               "pipe remote_process 0 \"Local IP: 1.2.3.4\\nIP: Unassigned\\n\"\n"
                               "pipe remote_process 0 \"IP: 10.64.0.2\"",
                               2},
                    MobileCase{"FailuresThenAddress",
                               "pipe remote_process -1 \"\"\npipe remote_process 1 \"\"\n"
                               "pipe remote_process 0 \"IP: 10.64.0.2\"",
                               3}),
    [](const testing::TestParamInfo<MobileCase>& p) { return std::string(p.param.name); });

TEST(MobileReady, LargestLimit) {
    // This limit does not fit in 32 bits. It must be taken as a very distant one, neither refused
    // nor cut to a value that has already passed.
    const Outcome got = run_tool("zv_mobileready", {"-t", "99999999999", "7"}, "pipe remote_process 0 \"IP: 1.2.3.4\"");
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, 0);
}

TEST(MobileReady, NeverAssigned) {
    const Outcome got = run_tool("zv_mobileready", {"-t", "1", "7"}, "pipe remote_process 0 \"IP: Unassigned\"");
    expect_seconds(got.out, 2, 4);  // the try that finds the limit passed still sleeps its second
    EXPECT_EQ(got.err, kMobileTimeout);
    EXPECT_EQ(got.status, 2);
    // Tries start about a second apart, at 0, 1 and 2 seconds. The third finds the limit passed,
    // unless clock ticks let the second one see 2 seconds already.
    EXPECT_GE(got.calls.size(), 2u);
    EXPECT_LE(got.calls.size(), 3u);
}

}  // namespace
}  // namespace zvtest

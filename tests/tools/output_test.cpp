// Every tool that prints, with its standard output full or closed: the
// loss is said on standard error and ends with the status of a lost answer.
#include <unistd.h>

#include "case.hpp"

namespace zvtest {
namespace {

// A run that has something to print, so that the write is what fails. lost_status is 120 for
// zv_remote and zv_tcpdump and 2 for the others.
struct Printing {
    std::string name;
    std::string tool;
    std::vector<std::string> args;
    std::string script;
    int lost_status;
};
void PrintTo(const Printing& p, std::ostream* os) { *os << p.name; }

struct Sink {
    std::string name;
    Streams streams;
    std::string reason;
};

// /dev/full takes the open but fails the write with ENOSPC; a closed descriptor 1 fails it with
// EBADF. The reasons are the system's texts for these two errors.
const Sink kSinks[] = {
    {"Full", {.closed = {}, .out_file = "/dev/full"}, "No space left on device"},
    {"Closed", {.closed = {1}, .out_file = ""}, "Bad file descriptor"},
};

// One answer serves several tools: the "IP:" line gives zv_status a value to pick out, and the
// line with "=" gives zv_paraminfo one.
const std::string kAnswer = "pipe * 0 \"IP: 10.0.0.1\\nLAN_IP=1\\n\"\n";
const Printing kPrinting[] = {
    {"Remote", "zv_remote", {"7", "uptime"}, kAnswer, 120},
    {"Status", "zv_status", {"7", "ppp"}, kAnswer, 2},
    {"StatusValue", "zv_status", {"7", "ppp", "IP"}, kAnswer, 2},
    {"Slog", "zv_slog", {"7"}, kAnswer, 2},
    {"Klog", "zv_klog", {"7"}, kAnswer, 2},
    {"Rlog", "zv_rlog", {"7"}, kAnswer, 2},
    {"Tcpdump", "zv_tcpdump", {"-r", "7"}, kAnswer, 120},
    {"Paraminfo", "zv_paraminfo", {"-f", "lan", "-p", "ip", "7"}, kAnswer, 2},
    {"Remoteinfo", "zv_remoteinfo", {"-u", "7"}, kAnswer, 2},
    {"Routerready", "zv_routerready", {"7"}, "pipe remote_status_address 0 \"127.42.0.7\"\npipe * 0 \"connection\"",
     2},
    {"Mobileready", "zv_mobileready", {"7"}, kAnswer, 2},
    {"Sim", "zv_sim", {"7"}, "sim 7 1 \"8944\"", 2},
    {"Interface", "zv_interface", {"7"}, "interface 7 1 \"eth0\"", 2},
    {"Checkproduct", "zv_checkproduct", {"7"}, "product 7 \"XR-500\"", 2},
};

// Pairs 14 runs with two sinks, which makes 28 tests.
class WriteError : public testing::TestWithParam<std::tuple<Printing, Sink>> {};

TEST_P(WriteError, SaidAndLost) {
    const auto& [p, sink] = GetParam();
    std::string line = p.tool;
    for (const std::string& arg : p.args) line += " " + arg;
    SCOPED_TRACE(p.name + sink.name + ": " + line + (sink.streams.closed.empty() ? " >/dev/full" : " >&-"));
    TempDir programs;  // a ping that answers, for zv_routerready
    // Without this link zv_routerready could not get its ping answered, and the test would no
    // longer be about the write.
    ASSERT_EQ(symlink(ZV_RECORDER, (programs.path() + "/ping").c_str()), 0);
    const Outcome got = run_tool(p.tool, p.args, p.script, {"PATH=" + programs.path()}, sink.streams);
    // The text must be the whole of standard error, for example "zv_remote: write error: No space
    // left on device" and a line end.
    EXPECT_EQ(got.err, p.tool + ": write error: " + sink.reason + "\n");
    EXPECT_EQ(got.status, p.lost_status);
    // Shows that the tool got as far as asking, so the status is not that of a refused command
    // line.
    EXPECT_FALSE(got.calls.empty());
    // With descriptor 1 closed, the next file opened is given number 1. An answer printed then
    // could land in such a file, the call record among them, so it is searched for the address
    // from the answer.
    for (const std::string& call : got.calls) EXPECT_EQ(call.find("10.0.0.1"), std::string::npos) << call;
}

INSTANTIATE_TEST_SUITE_P(Tools, WriteError, testing::Combine(testing::ValuesIn(kPrinting), testing::ValuesIn(kSinks)),
                         [](const testing::TestParamInfo<WriteError::ParamType>& p) {
                             // Gives names such as RemoteFull and StatusValueClosed.
                             return std::get<0>(p.param).name + std::get<1>(p.param).name;
                         });

// Output that reaches its sink is no error, whatever the tool's status.
TEST(WriteError, NoneWhenWritten) {
    const Outcome got = run_tool("zv_remote", {"7", "false"}, "pipe remote_process 3 \"x\"");
    EXPECT_EQ(got.out, "x\n");
    EXPECT_EQ(got.err, "");
    // The 3 is the remote command's own status; it must come through without being taken for a
    // lost answer.
    EXPECT_EQ(got.status, 3);
}

}  // namespace
}  // namespace zvtest

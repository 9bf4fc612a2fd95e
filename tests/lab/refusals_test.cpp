// A refusal concerning a router the lab has is an answer: the service (or
// the client library, for a text too long to send) says why with a
// positive result, and each tool does with it what it does with every
// positive result. Only a router that gave no answer is negative, and an
// id the lab has no router of, which nothing answers.
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <regex>
#include <thread>

#include "client.h"
#include "lab_fixture.hpp"
#include "postgresql_server.hpp"

namespace zvtest {
namespace {

// Drives a lab through its tools with tool(), through zvlab with lab(), and through the client
// library with request(), zv_call() and zv_shell(), and compares exit status and output with what
// is expected. Tables of ToolCase rows go through expect_outcomes, whose first argument decides
// which program a row runs. SetUp adds router 7, the one the lab knows; 7199 is an id it lacks,
// and a test that needs a real router adds 40 itself. After the refusals the tests look at the
// list, the stored values or the request log. SharedRefusals stands outside the fixture and builds
// two labs on one PostgreSQL store.
class Refusals : public LabTest {
protected:
    void SetUp() override {
        LabTest::SetUp();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on without
        // router 7. No port is given here; the last check of RequestsTheServiceDoesNotTake expects
        // 22 for it.
        ASSERT_EQ(lab({"add", "7", "--user", "admin"}).status, 0);
    }
};

// One row of a table. Designated initializers must keep the order of these members, so waits comes
// after status. An omitted out or err is the empty string, which demands that the program print
// nothing on that stream.
struct ToolCase {
    const char* name;
    // Left empty in the tables for zvlab, where the caller's lambda passes args to lab() and does
    // not look at this member.
    std::string tool = "";
    std::vector<std::string> args = {};
    std::string out = "", err = "";
    int status;
    bool waits = false;  // the output is the seconds the tool waited
};

// Checks use EXPECT, so a row that fails does not keep the later rows from running, and the trace
// gives its name. Rows run in table order against the same lab, so what one row changed the next
// would see.
void expect_outcomes(const std::function<Outcome(const ToolCase&)>& run_case, const std::vector<ToolCase>& cases) {
    for (const ToolCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome got = run_case(c);
        // A waiting tool's seconds vary from run to run, so out is not compared and the form is
        // checked instead. regex_match must cover the whole output: "3\n" passes, while "0\n", "3"
        // or an empty output fails.
        if (c.waits)
            EXPECT_TRUE(std::regex_match(got.out, std::regex("[1-9][0-9]*\n"))) << got.out;
        else
            EXPECT_EQ(got.out, c.out);
        EXPECT_EQ(got.err, c.err);
        EXPECT_EQ(got.status, c.status);
    }
}

// An id the lab does not hold is no router: its requests get no answer,
// so every tool takes its own no-answer path, and none shows "unknown
// router" as if a router had said it.
TEST_F(Refusals, UnknownRouterIsNoAnswerThroughEveryTool) {
    // The path is handed to the update tools as their -d argument; this test creates nothing there
    // itself.
    const std::string dir_option = dir.path() + "/uploads";
    // The status for no answer differs by tool: 120 from zv_remote, zv_tcpdump and zv_pingb, 1
    // from zv_routerready, zv_remotechange and the two update tools, 2 from the others. Text is
    // compared byte for byte, down to the carriage return that ends the message of the three log
    // tools. Router id 0 must take the same path as 7199.
    expect_outcomes([this](const ToolCase& c) { return tool(c.tool, c.args); },
                    {
                        {.name = "Remote", .tool = "zv_remote", .args = {"7199", "true"}, .err = "unknown router 7199\n", .status = 120},
                        {.name = "Status", .tool = "zv_status", .args = {"7199", "ppp"}, .status = 2},
                        {.name = "StatusValue", .tool = "zv_status", .args = {"7199", "ppp", "IP"}, .status = 2},
                        {.name = "Slog", .tool = "zv_slog", .args = {"7199"}, .err = "No answer from router.\r", .status = 2},
                        {.name = "Klog", .tool = "zv_klog", .args = {"7199"}, .err = "No answer from router.\r", .status = 2},
                        {.name = "Rlog", .tool = "zv_rlog", .args = {"7199"}, .err = "No answer from router.\r", .status = 2},
                        {.name = "Tcpdump",
                         .tool = "zv_tcpdump",
                         .args = {"-t", "1", "7199", "icmp"},
                         .err = "No answer from router (start tcpdump).\n",
                         .status = 120},
                        {.name = "Pingb", .tool = "zv_pingb", .args = {"-c", "1", "7199", "127.0.0.1"}, .err = "No answer from router.\n", .status = 120},
                        {.name = "ParamChange",
                         .tool = "zv_paramchange",
                         .args = {"-f", "lan", "-p", "KEY", "7199", "1"},
                         .err = "Comunaction error: unknown router 7199\n",
                         .status = 2},
                        {.name = "ParamInfo",
                         .tool = "zv_paraminfo",
                         .args = {"-f", "lan", "-p", "KEY", "7199"},
                         .err = "Comunaction error: unknown router 7199\n",
                         .status = 2},
                        {.name = "RouterReady", .tool = "zv_routerready", .args = {"-t", "1", "7199"}, .status = 1},
                        {.name = "MobileReady",
                         .tool = "zv_mobileready",
                         .args = {"-t", "1", "7199"},
                         .err = "Timeout expired while router connect to mobile network.\n",
                         .status = 2,
                         .waits = true},
                        {.name = "RemoteInfoAddress", .tool = "zv_remoteinfo", .args = {"-i", "7199"}, .status = 2},
                        {.name = "RemoteInfoPort", .tool = "zv_remoteinfo", .args = {"-p", "7199"}, .status = 2},
                        {.name = "RemoteInfoUser", .tool = "zv_remoteinfo", .args = {"-u", "7199"}, .status = 2},
                        {.name = "RemoteInfoPassword", .tool = "zv_remoteinfo", .args = {"-s", "7199"}, .status = 2},
                        {.name = "RemoteInfoProtocol", .tool = "zv_remoteinfo", .args = {"-t", "7199"}, .status = 2},
                        {.name = "RemoteChange", .tool = "zv_remotechange", .args = {"-p", "2222", "-u", "bob", "7199"}, .status = 1},
                        {.name = "RemoteChangeReconnectOnly", .tool = "zv_remotechange", .args = {"7199"}, .status = 1},
                        {.name = "UpdateConf",
                         .tool = "zv_updateconf",
                         .args = {"-d", dir_option, "-f", "base", "-t", "lte", "7199"},
                         .err = "No response from router.\n",
                         .status = 1},
                        {.name = "UpdateConfRouterZero",
                         .tool = "zv_updateconf",
                         .args = {"-d", dir_option, "-f", "base", "-t", "lte", "0"},
                         .err = "No response from router.\n",
                         .status = 1},
                        {.name = "UpdateFw",
                         .tool = "zv_updatefw",
                         .args = {"-d", dir_option, "-r", "1", "-f", "fw", "7199"},
                         .err = "No response from router.\n",
                         .status = 1},
                        {.name = "Sim", .tool = "zv_sim", .args = {"7199"}, .status = 2},
                        {.name = "Interface", .tool = "zv_interface", .args = {"7199"}, .status = 2},
                        {.name = "CheckProduct", .tool = "zv_checkproduct", .args = {"7199"}, .status = 2},
                    });
    // zv_remotechange was among the tools run, so this shows that a change asked for an unknown id
    // does not create a router under that id.
    EXPECT_EQ(lab({"list", "--ids"}).out, "7\n") << "nothing was stored for router 7199";
    const std::string log = read_file(dir.path() + "/requests.log");
    // The log tells the reason with result -1, the mark of no answer as against a positive
    // refusal. The blanks around the searched text keep a longer id or a longer reason from
    // matching by accident.
    EXPECT_NE(log.find(" router 7199 remote_process command \"true\" result -1 reason \"unknown router 7199\" "),
              std::string::npos)
        << log;
    // This entry comes from the RemoteChange row, whose tool printed nothing and ended 1: the log
    // holds the reason that the tool's output leaves out.
    EXPECT_NE(log.find(" router 7199 remote_change_port value \"2222\" result -1 reason \"unknown router 7199\" "),
              std::string::npos)
        << log;
    // The router the lab has answers as before.
    EXPECT_EQ(tool("zv_remote", {"7", "echo here"}).out, "here\n");
}

// Every command that takes a router the lab has says that it has none, on
// standard error alone; a remove of what is not there has nothing to do.
TEST_F(Refusals, ZvlabCommandsRefuseAnUnknownRouter) {
    // One text serves the whole table, so a command that worded its refusal differently would fail
    // its row.
    const std::string none = "zvlab: no router 7199 in the lab (add it with: zvlab add 7199)\n";
    // Commands with a reading and a writing form, such as status and settings, have a row for
    // each, since both must find the router missing. Remove is the exception: it expects status 0
    // and silence.
    expect_outcomes([this](const ToolCase& c) { return lab(c.args); },
                    {
                        {.name = "AcceptKey", .args = {"accept-key", "7199"}, .err = none, .status = 2},
                        {.name = "Disconnect", .args = {"disconnect", "7199"}, .err = none, .status = 2},
                        {.name = "Shell", .args = {"shell", "7199"}, .err = none, .status = 2},
                        {.name = "Start", .args = {"start", "7199"}, .err = none, .status = 2},
                        {.name = "Stop", .args = {"stop", "7199"}, .err = none, .status = 2},
                        {.name = "Reboot", .args = {"reboot", "7199"}, .err = none, .status = 2},
                        {.name = "Sim", .args = {"sim", "7199", "1", "x"}, .err = none, .status = 2},
                        {.name = "Interface", .args = {"interface", "7199", "1", "x"}, .err = none, .status = 2},
                        {.name = "Product", .args = {"product", "7199", "XR"}, .err = none, .status = 2},
                        {.name = "Status", .args = {"status", "7199", "ppp", "Signal", "-71dBm"}, .err = none, .status = 2},
                        {.name = "StatusRead", .args = {"status", "7199", "ppp"}, .err = none, .status = 2},
                        {.name = "SettingsFunctions", .args = {"settings", "7199"}, .err = none, .status = 2},
                        {.name = "Settings", .args = {"settings", "7199", "lan", "A=1"}, .err = none, .status = 2},
                        {.name = "MobileUp", .args = {"mobile", "7199", "10.0.0.1"}, .err = none, .status = 2},
                        {.name = "MobileDown", .args = {"mobile", "7199", "down"}, .err = none, .status = 2},
                        {.name = "Capture", .args = {"capture", "7199", "mgmt0"}, .err = none, .status = 2},
                        {.name = "WebStart", .args = {"web", "start", "7199"}, .err = none, .status = 2},
                        {.name = "WebStop", .args = {"web", "stop", "7199"}, .err = none, .status = 2},
                        {.name = "Log", .args = {"log", "7199", "slog", "x"}, .err = none, .status = 2},
                        {.name = "Remove", .args = {"remove", "7199"}, .status = 0},
                    });
    EXPECT_EQ(lab({"list", "--ids"}).out, "7\n");
}

// A real router is reached over SSH: it has no root, no processes and no
// interfaces of the lab's. Every command that acts on those alone says so
// with status 2, and touches nothing: no file, no link, no service.
TEST_F(Refusals, ZvlabCommandsOfSimulatedRoutersRefuseARealOne) {
    // The test starts no SSH server for router 40. The rows below expect a refusal by the router's
    // kind, so none of them depends on a login that works.
    ASSERT_EQ(lab({"add", "40", "--real", "--address", "127.0.0.1", "--port", "1"}).status, 0);
    // Taken before the commands run, so that the comparison at the end covers the addresses and
    // settings of both routers and not just their ids.
    const std::string listed = lab({"list"}).out;
    // The argument is the command as the message names it: options are left out, so reboot --down
    // 5 is still "reboot", while the subcommands of web and link are part of the name, as in "web
    // start".
    const auto real = [](const std::string& command) {
        return "zvlab: router 40 is a real router: zvlab " + command + " acts on simulated routers only\n";
    };
    // Router 40 stands on either side of a link, with and without an interface name, and the
    // message must name it in both places. No link was made, yet set, down and up must report the
    // real router first; remove alone reports that there is no link.
    expect_outcomes([this](const ToolCase& c) { return lab(c.args); },
                    {
                        {.name = "Start", .args = {"start", "40"}, .err = real("start"), .status = 2},
                        {.name = "Stop", .args = {"stop", "40"}, .err = real("stop"), .status = 2},
                        {.name = "Reboot", .args = {"reboot", "40"}, .err = real("reboot"), .status = 2},
                        {.name = "RebootDown", .args = {"reboot", "40", "--down", "5"}, .err = real("reboot"), .status = 2},
                        {.name = "Shell", .args = {"shell", "40"}, .err = real("shell"), .status = 2},
                        {.name = "Status", .args = {"status", "40", "ppp", "Signal", "-71dBm"}, .err = real("status"), .status = 2},
                        {.name = "StatusRead", .args = {"status", "40", "ppp"}, .err = real("status"), .status = 2},
                        {.name = "SettingsFunctions", .args = {"settings", "40"}, .err = real("settings"), .status = 2},
                        {.name = "Settings", .args = {"settings", "40", "lan", "A=1"}, .err = real("settings"), .status = 2},
                        {.name = "SettingsOfAProfile",
                         .args = {"settings", "40", "--profile", "p1", "lan", "A=1"},
                         .err = real("settings"),
                         .status = 2},
                        {.name = "Log", .args = {"log", "40", "slog", "x"}, .err = real("log"), .status = 2},
                        {.name = "MobileUp", .args = {"mobile", "40", "10.0.0.1"}, .err = real("mobile"), .status = 2},
                        {.name = "MobileDown", .args = {"mobile", "40", "down"}, .err = real("mobile"), .status = 2},
                        {.name = "Capture", .args = {"capture", "40", "mgmt0"}, .err = real("capture"), .status = 2},
                        {.name = "WebStart", .args = {"web", "start", "40"}, .err = real("web start"), .status = 2},
                        {.name = "WebStop", .args = {"web", "stop", "40"}, .err = real("web stop"), .status = 2},
                        {.name = "LinkAdd", .args = {"link", "add", "7", "40"}, .err = real("link add"), .status = 2},
                        {.name = "LinkAddFromIt",
                         .args = {"link", "add", "40:eth1", "7:eth1", "--delay", "5"},
                         .err = real("link add"),
                         .status = 2},
                        {.name = "LinkSet", .args = {"link", "set", "7", "40", "--loss", "1"}, .err = real("link set"), .status = 2},
                        {.name = "LinkDown", .args = {"link", "down", "7", "40"}, .err = real("link down"), .status = 2},
                        {.name = "LinkUp", .args = {"link", "up", "40", "7"}, .err = real("link up"), .status = 2},
                        {.name = "LinkRemoveHasNoneToRemove",
                         .args = {"link", "remove", "7", "40"},
                         .err = "zvlab: no link between 7 and 40\n",
                         .status = 2},
                    });
    // The directory is looked for on disk because a root made by start or settings would not have
    // to show in the list.
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/routers/40")) << "a root was made for the real router";
    EXPECT_EQ(lab({"link", "list"}).out, "");
    EXPECT_EQ(lab({"list"}).out, listed) << "the store changed";
    // Status 3 is taken here as the sign that the service is not running. The refusals above must
    // therefore come from zvlab itself, without starting the service to ask it.
    EXPECT_EQ(lab({"service", "status"}).status, 3) << "the service was asked";
}

// A value the callers' buffers would not take whole: refused, the old one
// kept, and the run that asked for it ends 0, its reconnect answered.
TEST_F(Refusals, ValueTooLongIsRefusedAndTheOldOneKept) {
    struct Row {
        const char* option;
        std::size_t size;  // one beyond the longest value taken
    };
    // The sizes are the first that must fail: 30 for a limit of 29 characters, and 8192 for the
    // port, whose longest accepted text is thus 8191.
    const Row rows[] = {{"-i", 30}, {"-u", 30}, {"-s", 30}, {"-t", 30}, {"-p", 8192}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.option);
        // Read before the change for the comparison below. An empty text ends the test here,
        // because two failed reads would print the same nothing and pass for a kept value.
        const std::string kept = tool("zv_remoteinfo", {row.option, "7"}).out;
        ASSERT_FALSE(kept.empty());
        const Outcome changed = tool("zv_remotechange", {row.option, std::string(row.size, 'x'), "7"});
        // A refusal is a positive result, so the tool does not count it as a failure. It prints
        // nothing either, which leaves the second read as the proof that the value was not stored.
        EXPECT_EQ(changed.status, 0) << "the service's log:\n" << read_file(dir.path() + "/service/log");
        EXPECT_EQ(changed.out + changed.err, "");
        EXPECT_EQ(tool("zv_remoteinfo", {row.option, "7"}).out, kept);
    }
    // The tool hides the reason, so the same kind of change is asked through the library, where
    // the result code and the text can be seen. Thirty characters are again one over the limit.
    const Answer refused = request(7, remote_change_user, std::string(30, 'u').c_str());
    EXPECT_EQ(refused.result, ZV_WIRE_REFUSED);
    EXPECT_EQ(refused.text, "user longer than 29 characters");
}

// An address the lab could not reach the router at: refused where it is
// stored, the old one kept.
TEST_F(Refusals, AddressOfNoFormIsRefusedAndTheOldOneKept) {
    // The three are a text without numbers, a first part above 255, and a good address followed by
    // a blank and a letter. The last fails if just the start of the text is parsed.
    for (const char* address : {"abc", "999.1.1.1", "127.42.0.9 x"}) {
        SCOPED_TRACE(address);
        const Outcome changed = tool("zv_remotechange", {"-i", address, "7"});
        EXPECT_EQ(changed.status, 0);
        // This is the address router 7 got when it was added without --address. zv_remoteinfo
        // prints it with no newline after it.
        EXPECT_EQ(tool("zv_remoteinfo", {"-i", "7"}).out, "127.42.0.7");
        const Answer refused = request(7, remote_change_address, address);
        EXPECT_EQ(refused.result, ZV_WIRE_REFUSED);
        EXPECT_EQ(refused.text, std::string("address ") + address + " is not an IPv4 address");
    }
    // A command that still runs shows that the router can be reached at the kept address, beyond
    // the stored text being right.
    EXPECT_EQ(tool("zv_remote", {"7", "true"}).status, 0);
}

// A text longer than the wire carries is refused by the client library
// itself, before anything is sent.
TEST_F(Refusals, CommandTooLongToSend) {
    // "echo " adds five bytes to ZV_WIRE_MAX_TEXT of them, so the text is five bytes over the
    // limit.
    const Outcome got = tool("zv_remote", {"7", "echo " + std::string(ZV_WIRE_MAX_TEXT, 'x')});
    // The refusal comes out where a command's output would, on standard output with status 1. A
    // router without an answer gives standard error and 120 instead, as in the table for 7199.
    EXPECT_EQ(got.out, "request text longer than " + std::to_string(ZV_WIRE_MAX_TEXT) + " bytes\n");
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, 1);
    // Eight characters are enough to search for: a command logged in full or cut short would
    // contain them as well.
    EXPECT_EQ(read_file(dir.path() + "/requests.log").find("xxxxxxxx"), std::string::npos);
}

// What no tool sends, asked through the library: refused, not lost.
TEST_F(Refusals, RequestsTheServiceDoesNotTake) {
    struct Row {
        const char* name;
        client_request code;
        const char* parameter;
        std::string why;
    };
    // A null parameter means that no text was given at all, which is told apart from a request of
    // the wrong kind. remote_response_ok has the type client_request but names a response, so the
    // type alone does not keep it out.
    const Row rows[] = {
        {"NoCommand", remote_process, nullptr, "no command given"},
        {"NoValue", remote_change_port, nullptr, "no value given"},
        {"NotARequest", remote_response_ok, nullptr, "not a request"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Answer got = request(7, row.code, row.parameter);
        EXPECT_EQ(got.result, ZV_WIRE_REFUSED);
        EXPECT_EQ(got.text, row.why);
    }
    // A code beyond the request codes, which no client_request holds.
    zv_reply reply;
    // zv_call takes the code as a plain number, which lets 99 through. Its return of 0 says that a
    // reply came, not that the request was accepted; the refusal is in reply.result. ASSERT is
    // needed because reply has no initial value and is read next.
    ASSERT_EQ(zv_call(zv_op_pipe, 7, 99, 0, "x", &reply), 0);
    EXPECT_EQ(reply.result, ZV_WIRE_REFUSED);
    // The string is built from the payload's length, so bytes beyond the message would make the
    // comparison fail.
    EXPECT_EQ(std::string(reply.payload, reply.length), "not a request");
    // A good request after the four refused ones shows that the service still answers.
    EXPECT_EQ(request(7, remote_status_port, nullptr).text, "22");
}

// zvlab says a refusal as it says every failure: its text, status 2.
TEST_F(Refusals, LabCommandsARouterCannotTake) {
    // The second argument of lab() is the command's standard input, from which --password-stdin
    // takes the password.
    ASSERT_EQ(lab({"add", "40", "--real", "--address", "127.0.0.1", "--port", "1", "--user", "admin", "--password-stdin"},
                  "pw\n")
                  .status,
              0);
    // The reverse of the earlier table: accept-key is for real routers, and here it is given a
    // simulated one that does exist.
    expect_outcomes([this](const ToolCase& c) { return lab(c.args); },
                    {
                        {.name = "AcceptKeyOfASimulatedRouter",
                         .args = {"accept-key", "7"},
                         .err = "zvlab: router 7 is not a real router\n",
                         .status = 2},
                    });
    // A real router has no shell of the lab's: the service refuses it, and
    // zvlab refuses it before asking.
    zv_reply reply;
    // As with zv_call, 0 means that an answer arrived. Calling the library goes around zvlab's own
    // check, so the service's refusal can be seen.
    ASSERT_EQ(zv_shell(40, "dumb", STDIN_FILENO, &reply), 0);
    EXPECT_EQ(reply.result, ZV_WIRE_REFUSED);
    EXPECT_STREQ(reply.payload, "router 40 is real: reach it with ssh");
    const Outcome shell = lab({"shell", "40"});
    EXPECT_EQ(shell.status, 2);
    // rfind from position 0 finds the text at the very start or not at all, which makes this a
    // test of the prefix. The full message is checked in the table for real routers.
    EXPECT_EQ(shell.err.rfind("zvlab: ", 0), 0u) << shell.err;
}

// Builds the name by which a lab's host appears in a refusal. Both labs run on one machine and
// share its host name, so the directory tells them apart. canonical resolves symbolic links and
// throws if the directory does not exist.
std::string host_of(const TempDir& dir) {
    char name[HOST_NAME_MAX + 1] = {};
    // One byte less than the buffer is offered, so the zero at its end stays even if the name is
    // cut, where POSIX does not promise a terminator.
    gethostname(name, sizeof name - 1);
    return std::string(name) + ":" + std::filesystem::canonical(dir.path()).string();
}

// Two labs on one shared store, each standing for a control host: a change
// from the host that does not simulate the router is stored, and its
// reconnect is refused, so the run ends 0 as on the router's own host.
TEST(SharedRefusals, ChangesFromTheOtherHostEndZero) {
    // Declared before the two lab directories, so it is destroyed after them and the store is
    // there for as long as they are.
    PostgresqlServer server;
    ASSERT_TRUE(server.running()) << server.error;
    const std::string location = server.database("refusals");
    const TempDir a, b;
    // Without a fixture there is no single lab, so both helpers take the directory and hand it to
    // the program in ZV_LAB_DIR.
    const auto lab = [](const TempDir& dir, const std::vector<std::string>& args) {
        return run(bin("zvlab"), args, {"ZV_LAB_DIR=" + dir.path()});
    };
    const auto tool = [](const TempDir& dir, const std::string& name, const std::vector<std::string>& args) {
        return run(bin(name), args, {"ZV_LAB_DIR=" + dir.path()});
    };
    for (const TempDir* dir : {&a, &b}) ASSERT_EQ(lab(*dir, {"create", "--store", location}).status, 0);
    // Added in a alone, which makes a the host that simulates router 7; b knows it through the
    // shared store.
    ASSERT_EQ(lab(a, {"add", "7"}).status, 0);

    std::vector<std::thread> changers;
    // Sized before the threads start, so the elements do not move and each thread writes its own
    // without a lock. A -1 left over means that no status was stored.
    std::vector<int> statuses(20, -1);
    for (int i = 0; i < 20; ++i)
        changers.emplace_back([&, i] {
            // Odd numbers run on a and even ones on b, ten changes from each side: 0 goes to b, 1
            // to a. i is captured by value because the loop goes on changing it while the threads
            // run.
            statuses[i] = tool(i % 2 ? a : b, "zv_remotechange", {"-u", "user" + std::to_string(i), "7"}).status;
        });
    for (std::thread& changer : changers) changer.join();
    for (int i = 0; i < 20; ++i) EXPECT_EQ(statuses[i], 0) << (i % 2 ? "from the simulating host " : "from the other host ") << i;
    // The twenty changes may land in any order, so the user they leave is not known. One more
    // change after the joins gives a definite value, written through b and read through a.
    ASSERT_EQ(tool(b, "zv_remotechange", {"-u", "bob", "7"}).status, 0);
    EXPECT_EQ(tool(a, "zv_remoteinfo", {"-u", "7"}).out, "bob");

    const std::string elsewhere = "router 7 is simulated on " + host_of(a);
    // Unlike a change, a command needs the router itself, so b must refuse it. The text names a's
    // host, and the same command then works on a.
    const Outcome remote = tool(b, "zv_remote", {"7", "echo here"});
    EXPECT_EQ(remote.out, elsewhere + "\n");
    EXPECT_EQ(remote.err, "");
    EXPECT_EQ(remote.status, 1);
    EXPECT_EQ(tool(a, "zv_remote", {"7", "echo here"}).out, "here\n");
    // Both services are stopped while their directories and the database server still exist.
    for (const TempDir* dir : {&a, &b}) EXPECT_EQ(lab(*dir, {"service", "stop"}).status, 0);
}

}  // namespace
}  // namespace zvtest

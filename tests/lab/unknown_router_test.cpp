// An id the lab does not hold is no router: its requests get no answer,
// so every tool takes its own no-answer path, and none shows "unknown
// router" as if a router had said it. zvlab's commands refuse the id.
#include <regex>

#include "lab_fixture.hpp"

namespace zvtest {
namespace {

// Runs the router tools, and then zvlab's own commands, against id 7199 in a lab to which the
// fixture has added router 7. Each test is a table of Rows: expect_rows hands every row to the
// test's lambda, which picks the launcher (tool for the separate programs, lab for zvlab), and
// compares the Outcome with what the row expects. After its table each test looks at the lab
// itself, since a tool may fail as expected and still leave something behind: the id list must
// hold 7 alone, and the first test also reads the request log, which the rows before it have
// filled.
class UnknownRouter : public LabTest {
protected:
    void SetUp() override {
        // The base goes first, as the lab helper used on the next line belongs to it. A failed add
        // is fatal here, and GoogleTest then skips the test body, so no table runs against a lab
        // without router 7.
        LabTest::SetUp();
        ASSERT_EQ(lab({"add", "7"}).status, 0);
    }
};

// One command line and its whole expected result. Rows are written with designated initializers,
// which C++ wants in the order of the fields, so a field moved here breaks the tables below.
struct Row {
    const char* name;
    std::string program = "";
    std::vector<std::string> args = {};
    // Left out of a row, these still check something: the empty default means the tool must print
    // nothing on that stream.
    std::string out = "", err = "";
    // Has no default of its own: a row that left it out would quietly expect 0, so each row names
    // it, even Remove, which does expect 0.
    int status;
    // Set where the number printed depends on timing; the row's out is then not looked at.
    bool waits = false;  // the output is the seconds the tool waited
};

// The checks are EXPECTs, so a row that fails does not keep the later ones from running; the trace
// adds the row's name to each failure.
void expect_rows(const std::function<Outcome(const Row&)>& run_row, const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Outcome got = run_row(row);
        if (row.waits)
            EXPECT_TRUE(std::regex_match(got.out, std::regex("[1-9][0-9]*\n"))) << got.out;
        else
            EXPECT_EQ(got.out, row.out);
        EXPECT_EQ(got.err, row.err);
        EXPECT_EQ(got.status, row.status);
    }
}

TEST_F(UnknownRouter, EveryToolTakesItsNoAnswerPath) {
    // Nothing in this test puts a file there, so the update rows expect the no-answer message with
    // no upload prepared.
    const std::string dir_option = dir.path() + "/uploads";
    // The exit status belongs to the tool, not to the error: for the same unknown id zv_remote,
    // zv_tcpdump and zv_pingb give 120, zv_routerready, zv_remotechange and the two update tools
    // 1, and the others 2. The three log tools end their message with a carriage return and no
    // newline, which the exact comparison checks too. Router 0 is tried as well, as an id that was
    // not added either.
    expect_rows([this](const Row& row) { return tool(row.program, row.args); },
                {
                    {.name = "Remote", .program = "zv_remote", .args = {"7199", "true"}, .err = "unknown router 7199\n", .status = 120},
                    {.name = "Status", .program = "zv_status", .args = {"7199", "ppp"}, .status = 2},
                    {.name = "StatusValue", .program = "zv_status", .args = {"7199", "ppp", "IP"}, .status = 2},
                    {.name = "Slog", .program = "zv_slog", .args = {"7199"}, .err = "No answer from router.\r", .status = 2},
                    {.name = "Klog", .program = "zv_klog", .args = {"7199"}, .err = "No answer from router.\r", .status = 2},
                    {.name = "Rlog", .program = "zv_rlog", .args = {"7199"}, .err = "No answer from router.\r", .status = 2},
                    {.name = "Tcpdump",
                     .program = "zv_tcpdump",
                     .args = {"-t", "1", "7199", "icmp"},
                     .err = "No answer from router (start tcpdump).\n",
                     .status = 120},
                    {.name = "Pingb", .program = "zv_pingb", .args = {"-c", "1", "7199", "127.0.0.1"}, .err = "No answer from router.\n", .status = 120},
                    {.name = "ParamChange",
                     .program = "zv_paramchange",
                     .args = {"-f", "lan", "-p", "KEY", "7199", "1"},
                     .err = "Comunaction error: unknown router 7199\n",
                     .status = 2},
                    {.name = "ParamInfo",
                     .program = "zv_paraminfo",
                     .args = {"-f", "lan", "-p", "KEY", "7199"},
                     .err = "Comunaction error: unknown router 7199\n",
                     .status = 2},
                    {.name = "RouterReady", .program = "zv_routerready", .args = {"-t", "1", "7199"}, .status = 1},
                    {.name = "MobileReady",
                     .program = "zv_mobileready",
                     .args = {"-t", "1", "7199"},
                     .err = "Timeout expired while router connect to mobile network.\n",
                     .status = 2,
                     .waits = true},
                    {.name = "RemoteInfoAddress", .program = "zv_remoteinfo", .args = {"-i", "7199"}, .status = 2},
                    {.name = "RemoteInfoPort", .program = "zv_remoteinfo", .args = {"-p", "7199"}, .status = 2},
                    {.name = "RemoteInfoUser", .program = "zv_remoteinfo", .args = {"-u", "7199"}, .status = 2},
                    {.name = "RemoteInfoPassword", .program = "zv_remoteinfo", .args = {"-s", "7199"}, .status = 2},
                    {.name = "RemoteInfoProtocol", .program = "zv_remoteinfo", .args = {"-t", "7199"}, .status = 2},
                    {.name = "RemoteChange", .program = "zv_remotechange", .args = {"-p", "2222", "-u", "bob", "7199"}, .status = 1},
                    {.name = "RemoteChangeReconnectOnly", .program = "zv_remotechange", .args = {"7199"}, .status = 1},
                    {.name = "UpdateConf",
                     .program = "zv_updateconf",
                     .args = {"-d", dir_option, "-f", "base", "-t", "lte", "7199"},
                     .err = "No response from router.\n",
                     .status = 1},
                    {.name = "UpdateConfRouterZero",
                     .program = "zv_updateconf",
                     .args = {"-d", dir_option, "-f", "base", "-t", "lte", "0"},
                     .err = "No response from router.\n",
                     .status = 1},
                    {.name = "UpdateFw",
                     .program = "zv_updatefw",
                     .args = {"-d", dir_option, "-r", "1", "-f", "fw", "7199"},
                     .err = "No response from router.\n",
                     .status = 1},
                    {.name = "Sim", .program = "zv_sim", .args = {"7199"}, .status = 2},
                    {.name = "Interface", .program = "zv_interface", .args = {"7199"}, .status = 2},
                    {.name = "CheckProduct", .program = "zv_checkproduct", .args = {"7199"}, .status = 2},
                });
    // Checked after the rows that try to change something (a parameter, the port and user, an
    // upload), any of which could have made an entry for 7199.
    EXPECT_EQ(lab({"list", "--ids"}).out, "7\n") << "nothing was stored for router 7199";
    const std::string log = read_file(dir.path() + "/requests.log");
    // Left by the Remote row: the log holds the request's own result, -1, where the tool exited
    // with 120. The blanks at both ends make the match start and end at whole fields, and what
    // else the line holds is left open.
    EXPECT_NE(log.find(" router 7199 remote_process command \"true\" result -1 reason \"unknown router 7199\" "),
              std::string::npos)
        << log;
    // Left by the RemoteChange row, whose -p 2222 is the value here; a refused change is logged
    // with the value it asked for.
    EXPECT_NE(log.find(" router 7199 remote_change_port value \"2222\" result -1 reason \"unknown router 7199\" "),
              std::string::npos)
        << log;
    // The router the lab has answers as before.
    EXPECT_EQ(tool("zv_remote", {"7", "echo here"}).out, "here\n");
}

// Every command that takes a router the lab has says that it has none, on
// standard error alone; a remove of what is not there has nothing to do.
TEST_F(UnknownRouter, ZvlabCommandsRefuseIt) {
    const std::string none = "zvlab: no router 7199 in the lab (add it with: zvlab add 7199)\n";
    // Only the arguments are used, as lab runs zvlab itself and the rows leave program empty.
    // Commands with several forms, such as settings, mobile and web, have a row for each form
    // tried, so a form that skipped the check for the id would show.
    expect_rows([this](const Row& row) { return lab(row.args); },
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
                    {.name = "Status", .args = {"status", "7199", "ppp", "IP", "1.2.3.4"}, .err = none, .status = 2},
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
    // Also shows that the Remove row, which succeeds, did not take router 7 away.
    EXPECT_EQ(lab({"list", "--ids"}).out, "7\n");
}

}  // namespace
}  // namespace zvtest

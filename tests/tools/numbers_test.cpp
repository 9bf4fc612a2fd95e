// Every numeric argument at the edges of int: "2147483647" and
// "-2147483648" read as themselves, anything beyond reads as 0, as letters
// do, so each tool does with it what it does with 0.
#include "case.hpp"

namespace zvtest {
namespace {

// The first two lie one step past either end of int. 4294967297 is 2^32 + 1, which cut down to 32
// bits would be 1, a valid id, so a tool that wraps shows up through a call it should not make.
// The last has twenty digits and is past 64 bits as well.
const std::vector<std::string> kBeyond = {"2147483648", "-2147483649", "4294967297", "99999999999999999999"};
const std::string kLargest = "2147483647";
const std::string kSmallest = "-2147483648";

// One run of a tool and what must come of it. An empty calls list is a demand too: the tool has to
// stop before it sends a request or a query. What the tool prints is not compared here.
struct Edge {
    std::string name;
    std::string tool;
    std::vector<std::string> args;
    std::string script;
    int status;
    std::vector<std::string> calls;
};
// googletest finds this through the argument's namespace and shows the row's name on a failure
// instead of the bytes of the struct.
void PrintTo(const Edge& e, std::ostream* os) { *os << e.name; }

// A tool that reads the router id: how it is called with the id, what its
// request looks like for a router, and its usage status.
struct RouterTool {
    std::string tool;
    std::vector<std::string> before, after;  // arguments around the id
    std::string script;
    int status;                                        // with a valid id
    // A plain function pointer is enough, as the lambdas in the table capture nothing and take the
    // id as text.
    std::string (*call)(const std::string& router);   // the first call made
    // 120 for zv_remote, which hands on the status of the command it ran, and 1 for the other
    // tools in the table.
    int usage_status;
};

std::string command_call(const std::string& router, const std::string& command) {
    return "pipe_request " + router + " remote_process " + literal(command);
}

// The scripts are picked so that a valid id leads to a single call, since the whole call record is
// compared. zv_routerready and zv_updatefw get the lost answer -1 and give up with 1 after their
// first request. The three database tools have nothing scripted and end with 2 after their first
// query.
const RouterTool kRouterTools[] = {
    {"zv_remote", {}, {"true"}, "pipe remote_process 0 \"\"", 0,
     [](const std::string& r) { return command_call(r, "true"); }, 120},
    {"zv_status", {}, {"ppp"}, "pipe remote_process 0 \"\"", 0,
     [](const std::string& r) { return command_call(r, "status -v ppp"); }, 1},
    {"zv_slog", {}, {}, "pipe remote_process 0 \"a\\n\"", 0,
     [](const std::string& r) { return command_call(r, "slog -n 100"); }, 1},
    {"zv_klog", {}, {}, "pipe remote_process 0 \"a\\n\"", 0,
     [](const std::string& r) { return command_call(r, "dmesg"); }, 1},
    {"zv_rlog", {}, {}, "pipe remote_process 0 \"a\\n\"", 0,
     [](const std::string& r) { return command_call(r, "rlog"); }, 1},
    {"zv_tcpdump", {"-r"}, {}, "pipe remote_process 0 \"\"", 0,
     [](const std::string& r) { return command_call(r, "cat /var/data/tcpdump.log"); }, 1},
    {"zv_pingb", {"-c", "1"}, {"h"}, "pipe remote_process 0 \"\"", 0,
     [](const std::string& r) { return command_call(r, "ping -c 1 h > /dev/null &"); }, 1},
    {"zv_paramchange", {"-f", "lan", "-p", "ip"}, {"v"}, "pipe remote_process 0 \"\"", 0,
     [](const std::string& r) { return command_call(r, "sed -e 's/\\(LAN_IP=\\).*/\\1v/' -i '/etc//settings.lan'"); },
     1},
    {"zv_paraminfo", {"-f", "lan", "-p", "ip"}, {}, "pipe remote_process 0 \"LAN_IP=1\"", 0,
     [](const std::string& r) { return command_call(r, "grep -e 'LAN_IP=' '/etc//settings.lan'"); }, 1},
    {"zv_remoteinfo", {"-p"}, {}, "pipe * 0 \"22\"", 0,
     [](const std::string& r) { return "pipe_request " + r + " remote_status_port null"; }, 1},
    {"zv_remotechange", {}, {}, "pipe * 0 \"\"", 0,
     [](const std::string& r) { return "pipe_request " + r + " remote_reconnect null"; }, 1},
    {"zv_routerready", {}, {}, "pipe * -1 \"\"", 1,
     [](const std::string& r) { return "pipe_request " + r + " remote_status_address null"; }, 1},
    {"zv_mobileready", {}, {}, "pipe * 0 \"IP: 1.2.3.4\"", 0,
     [](const std::string& r) { return command_call(r, "status ppp | grep IP"); }, 1},
    {"zv_updatefw", {"-r", "1", "-f", "fw"}, {}, "pipe * -1 \"\"", 1,
     [](const std::string& r) { return "pipe_request " + r + " remote_status_address null"; }, 1},
    {"zv_sim", {}, {}, "", 2, [](const std::string& r) { return "database_sel_sim " + r + " 1"; }, 1},
    {"zv_interface", {}, {}, "", 2, [](const std::string& r) { return "database_sel_interface " + r + " 1"; }, 1},
    {"zv_checkproduct", {}, {}, "", 2, [](const std::string& r) { return "database_sel_product " + r; }, 1},
};

// Builds 154 rows: six ids for each of the 17 router tools (102), six for zv_updateconf (108), six
// options at the largest int (114), then eight rows for each of five numbers that are too small or
// beyond int.
std::vector<Edge> edges() {
    std::vector<Edge> rows;
    for (const RouterTool& t : kRouterTools) {
        // Puts the id between the tool's fixed arguments. For zv_pingb and the smallest int this
        // gives -c 1 -- -2147483648 h.
        auto args = [&t](const std::string& router) {
            std::vector<std::string> all = t.before;
            if (router[0] == '-') all.push_back("--");  // so that getopt leaves it alone
            all.push_back(router);
            all.insert(all.end(), t.after.begin(), t.after.end());
            // Left in, the "--" would count as the first argument, and the usage status would then
            // come from that and not from the id. The fixed arguments of these tools hold no "--"
            // that could get lost here.
            if (t.tool == "zv_remote" || t.tool == "zv_status" || t.tool == "zv_checkproduct")
                std::erase(all, std::string("--"));  // these read no options
            return all;
        };
        // The largest int is an ordinary id: it must turn up digit for digit in the call.
        rows.push_back({t.tool + "LargestRouter", t.tool, args(kLargest), t.script, t.status, {t.call(kLargest)}});
        // This one is read as itself, but it is below zero and so ends like router 0, with the
        // usage status and no call.
        rows.push_back({t.tool + "SmallestRouter", t.tool, args(kSmallest), t.script, t.usage_status, {}});
        // The script stays the same as for a valid id, so a tool that wrongly went ahead would get
        // its answer and fail on both status and calls. The index stands in for the number in the
        // name, where a minus sign is not allowed.
        for (std::size_t i = 0; i < kBeyond.size(); ++i)
            rows.push_back({t.tool + "RouterBeyond" + std::to_string(i), t.tool, args(kBeyond[i]), t.script,
                            t.usage_status, {}});
    }
    // zv_updateconf takes router 0, so a router beyond int is router 0.
    const std::vector<std::string> conf = {"-f", "b", "-t", "lte"};
    // The "--" goes in for positive ids as well, where it changes nothing, so no test of the first
    // character is needed.
    auto conf_args = [&conf](const std::string& router) {
        std::vector<std::string> all = conf;
        all.insert(all.end(), {"--", router});
        return all;
    };
    // The lost answer ends the run after the first request, which is enough to see which router
    // was asked.
    rows.push_back({"zv_updateconfLargestRouter", "zv_updateconf", conf_args(kLargest), "pipe * -1 \"\"", 1,
                    {"pipe_request 2147483647 remote_status_address null"}});
    // Router 0 is accepted here but a negative one is not, so this row has no call while the rows
    // beyond int below have one.
    rows.push_back({"zv_updateconfSmallestRouter", "zv_updateconf", conf_args(kSmallest), "", 1, {}});
    for (std::size_t i = 0; i < kBeyond.size(); ++i)
        rows.push_back({"zv_updateconfRouterBeyond" + std::to_string(i), "zv_updateconf", conf_args(kBeyond[i]),
                        "pipe * -1 \"\"", 1, {"pipe_request 0 remote_status_address null"}});

    // The options that take numbers.
    const std::string lost = "pipe * -1 \"\"";
    rows.push_back({"SlogLargestCount", "zv_slog", {"-n", kLargest, "7"}, "pipe remote_process 0 \"a\"", 0,
                    {ask("slog -n 2147483647")}});
    // The scripted status 5 makes the start of the capture fail, so the run ends with that one
    // call. A start that worked would be followed by a killall after the timeout, here the largest
    // int.
    rows.push_back({"TcpdumpLargestTimeout", "zv_tcpdump", {"-b", "-t", kLargest, "7"}, "pipe remote_process 5 \"\"",
                    5, {ask("tcpdump -v > /var/data/tcpdump.log 2>/dev/null &")}});
    rows.push_back({"PingbLargestCountAndSize", "zv_pingb", {"-c", kLargest, "-s", kLargest, "7", "h"},
                    "pipe remote_process 0 \"\"", 0, {ask("ping -c 2147483647 -s 2147483647 h > /dev/null &")}});
    // The position is the last number of the query; without -p it is 1, as in the table above.
    rows.push_back({"SimLargestPosition", "zv_sim", {"-p", kLargest, "7"}, "", 2, {"database_sel_sim 7 2147483647"}});
    rows.push_back({"InterfaceLargestType", "zv_interface", {"-t", kLargest, "7"}, "", 2,
                    {"database_sel_interface 7 2147483647"}});
    // The release is not part of this first request. The row shows that the number passes the
    // argument check, since a refused one makes no call.
    rows.push_back({"UpdatefwLargestRelease", "zv_updatefw", {"-r", kLargest, "-f", "fw", "7"}, lost, 1,
                    {"pipe_request 7 remote_status_address null"}});
    // The first number is negative and the other four read as 0. The counts, sizes, positions,
    // types and releases below must be above 0, so both kinds are refused alike.
    for (const std::string& number : std::vector<std::string>{kSmallest, kBeyond[0], kBeyond[1], kBeyond[2], kBeyond[3]}) {
        // Taken once per round, before the pushes, so the eight rows of a round share it: 114 in
        // the first round, then 122, 130, 138 and 146. This keeps the names apart, which
        // googletest requires.
        const std::string n = std::to_string(rows.size());
        rows.push_back({"SlogCount" + n, "zv_slog", {"-n", number, "7"}, "pipe remote_process 0 \"a\"", 1, {}});
        rows.push_back({"TcpdumpTimeout" + n, "zv_tcpdump", {"-b", "-t", number, "7"}, "pipe remote_process 0 \"\"", 1,
                        {}});
        rows.push_back({"PingbCount" + n, "zv_pingb", {"-c", number, "7", "h"}, "pipe remote_process 0 \"\"", 1, {}});
        // The count is a valid 1, so the refusal can come from the size alone.
        rows.push_back({"PingbSize" + n, "zv_pingb", {"-c", "1", "-s", number, "7", "h"}, "pipe remote_process 0 \"\"",
                        1, {}});
        rows.push_back({"SimPosition" + n, "zv_sim", {"-p", number, "7"}, "", 1, {}});
        rows.push_back({"InterfaceType" + n, "zv_interface", {"-t", number, "7"}, "", 1, {}});
        rows.push_back({"UpdatefwRelease" + n, "zv_updatefw", {"-r", number, "-f", "fw", "7"}, lost, 1, {}});
        // A waiter's limit becomes its default: the router, ready at once, is waited for.
        rows.push_back({"MobilereadyTimeout" + n, "zv_mobileready", {"-t", number, "7"}, "pipe * 0 \"IP: 1\"", 0,
                        {ask("status ppp | grep IP")}});
    }
    return rows;
}

class NumberEdges : public testing::TestWithParam<Edge> {};

TEST_P(NumberEdges, ReadAsIntOrAsZero) {
    const Edge& e = GetParam();
    // Joined with blanks for the failure message only; the tool gets the arguments as a list, so
    // nothing here needs quoting.
    std::string line = e.tool;
    for (const std::string& arg : e.args) line += " " + arg;
    SCOPED_TRACE(e.name + ": " + line);
    const Outcome got = run_tool(e.tool, e.args, e.script);
    EXPECT_EQ(got.status, e.status);
    // Compares number, order and text of the calls, so an extra request after the expected one
    // fails as well.
    EXPECT_EQ(got.calls, e.calls);
}

// The row names become test names and may hold just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Numbers, NumberEdges, testing::ValuesIn(edges()),
                         [](const testing::TestParamInfo<Edge>& p) { return p.param.name; });

}  // namespace
}  // namespace zvtest

/*
 * Tests the tool that prints one access setting of a router and the tool that changes such
 * settings. Each row gives arguments and a script for the doubles, and check compares output,
 * error text, exit status and the recorded calls. The recorded calls matter as much as the output
 * here: they show which requests went out, in which order, and that a refused command line sent
 * none.
 */
#include "case.hpp"

namespace zvtest {
namespace {

// Where getopt rejects an option, its own message comes first and this text follows it.
const std::string kInfoUsage = "usage zv_remoteinfo [-p] or [-i] or [-u] or [-s] or [-t] <id>\n";
const std::string kChangeUsage =
    "usage zv_remotechange [-p <port>] [-i <ip>] [-u <user>] [-s <pass>] [-t <protocol>] <id>\n";
const std::vector<std::string> kNoCalls;

// The record line expected for one request to router 7. An empty value stands for a request
// without one and is recorded as the bare word null: call("remote_reconnect") gives "pipe_request
// 7 remote_reconnect null", while a value such as 22 appears in quotes.
std::string call(const std::string& request, const std::string& value = "") {
    return "pipe_request 7 " + request + " " + (value.empty() ? "null" : literal(value));
}

class RemoteInfo : public testing::TestWithParam<Case> {};
TEST_P(RemoteInfo, Show) { check("zv_remoteinfo", GetParam()); }

// One answer for each setting, with result 0. The password holds quotes, escaped here once for C++
// and once for the script, so that its row shows the tool printing them bare.
const std::string kSettings =
    "pipe remote_status_address 0 \"127.42.0.7\"\npipe remote_status_port 0 \"22\"\n"
    "pipe remote_status_user 0 \"admin\"\npipe remote_status_pass 0 \"s3cret \\\"x\\\"\"\n"
    "pipe remote_status_protocol 0 \"sim\"\n";

// Of several option letters the last decides, so -i -p asks for the port alone. A result of 3
// still prints its text with status 0, whereas -1 gives status 2 and its text is not printed. A
// missing id, id 0 or an unknown letter ends with the usage text and status 1 before a request is
// made; UnknownOption shows that a good -p after the bad letter does not help.
INSTANTIATE_TEST_SUITE_P(
    Cases, RemoteInfo,
    testing::Values(
        Case{"Address", {"-i", "7"}, kSettings, "127.42.0.7", "", 0, {call("remote_status_address")}},
        Case{"Port", {"-p", "7"}, kSettings, "22", "", 0, {call("remote_status_port")}},
        Case{"User", {"-u", "7"}, kSettings, "admin", "", 0, {call("remote_status_user")}},
        Case{"Password", {"-s", "7"}, kSettings, "s3cret \"x\"", "", 0, {call("remote_status_pass")}},
        Case{"Protocol", {"7", "-t"}, kSettings, "sim", "", 0, {call("remote_status_protocol")}},
        Case{"LastOptionDecides", {"-i", "-p", "7"}, kSettings, "22", "", 0, {call("remote_status_port")}},
        Case{"PositiveResultStillPrinted", {"-p", "7"}, "pipe remote_status_port 3 \"partly\"", "partly", "", 0,
             {call("remote_status_port")}},
        Case{"NoAnswer", {"-p", "7"}, "pipe remote_status_port -1 \"unknown router 7\"", "", "", 2,
             {call("remote_status_port")}},
        Case{"NoOption", {"7"}, kSettings, "", kInfoUsage, 1, kNoCalls},
        Case{"NoRouter", {"-p"}, kSettings, "", kInfoUsage, 1, kNoCalls},
        Case{"RouterZero", {"-p", "0"}, kSettings, "", kInfoUsage, 1, kNoCalls},
        Case{"UnknownOption", {"-x", "-p", "7"}, kSettings, "", "zv_remoteinfo: invalid option -- 'x'\n" + kInfoUsage,
             1, kNoCalls}),
    case_name);

class RemoteChange : public testing::TestWithParam<Case> {};
TEST_P(RemoteChange, Change) { check("zv_remotechange", GetParam()); }

// The star answers for whichever request is made. Some rows add a line naming one request, and
// expect that line to decide for it.
const std::string kAllWell = "pipe * 0 \"\"";

// One change more than the tool takes: -p 0 to -p 20, then the router id, 43 arguments together.
std::vector<std::string> twenty_one_ports() {
    std::vector<std::string> args;
    for (int i = 0; i < 21; ++i) args.insert(args.end(), {"-p", std::to_string(i)});
    args.push_back("7");
    return args;
}

// Changes go out in command-line order, not in a fixed one, and remote_reconnect follows them even
// when there are none. Only a lost request, result -1, turns the status to 1, and the remaining
// requests are still sent; a refusal with result 4 leaves it at 0. The whole command line is
// checked before the first request: a bad option after a good -p 1 must leave the record empty.
// Values are passed on as they are, shell characters included.
INSTANTIATE_TEST_SUITE_P(
    Cases, RemoteChange,
    testing::Values(
        Case{"EveryOptionInOrder", {"-t", "ssh", "-i", "10.0.0.1", "-p", "2222", "-u", "root", "-s", "pa ss'", "7"},
             kAllWell, "", "", 0,
             {call("remote_change_protocol", "ssh"), call("remote_change_address", "10.0.0.1"),
              call("remote_change_port", "2222"), call("remote_change_user", "root"),
              call("remote_change_pass", "pa ss'"), call("remote_reconnect")}},
        Case{"OnlyReconnect", {"7"}, kAllWell, "", "", 0, {call("remote_reconnect")}},
        Case{"RepeatedOption", {"-p", "1", "-p", "2", "7"}, kAllWell, "", "", 0,
             {call("remote_change_port", "1"), call("remote_change_port", "2"), call("remote_reconnect")}},
        Case{"ValueSentUnchanged", {"-i", "not an address; $(x)", "7"}, kAllWell, "", "", 0,
             {call("remote_change_address", "not an address; $(x)"), call("remote_reconnect")}},
        Case{"LostChangeCountsButAllAreSent", {"-p", "1", "-u", "u", "-s", "s", "7"},
             "pipe * 0 \"\"\npipe remote_change_user -1 \"lost\"", "", "", 1,
             {call("remote_change_port", "1"), call("remote_change_user", "u"), call("remote_change_pass", "s"),
              call("remote_reconnect")}},
        Case{"FailedChangesDoNotCount", {"-p", "1", "-u", "u", "7"}, "pipe * 4 \"refused\"", "", "", 0,
             {call("remote_change_port", "1"), call("remote_change_user", "u"), call("remote_reconnect")}},
        Case{"LostReconnectCounts", {"-p", "1", "7"}, "pipe * 0 \"\"\npipe remote_reconnect -1 \"down\"", "", "", 1,
             {call("remote_change_port", "1"), call("remote_reconnect")}},
        Case{"TwentyChangesAllowed", [] {
                 // Dropping the first option and its value leaves ports 1 to 20, exactly the
                 // limit.
                 std::vector<std::string> args = twenty_one_ports();
                 args.erase(args.begin(), args.begin() + 2);
                 return args;
             }(),
             kAllWell, "", "", 0,
             [] {
                 std::vector<std::string> calls;
                 // Starts at 1 because port 0 was cut from the arguments; the reconnect makes 21
                 // calls for 20 changes.
                 for (int i = 1; i < 21; ++i) calls.push_back(call("remote_change_port", std::to_string(i)));
                 calls.push_back(call("remote_reconnect"));
                 return calls;
             }()},
        Case{"MoreThanTwentyChangesRefused", twenty_one_ports(), kAllWell, "", kChangeUsage, 1, kNoCalls},
        Case{"BadOptionAfterGoodOnes", {"-p", "1", "-x", "7"}, kAllWell, "",
             "zv_remotechange: invalid option -- 'x'\n" + kChangeUsage, 1, kNoCalls},
        Case{"OptionWithoutValue", {"7", "-p"}, kAllWell, "",
             "zv_remotechange: option requires an argument -- 'p'\n" + kChangeUsage, 1, kNoCalls},
        Case{"NoRouter", {"-p", "1"}, kAllWell, "", kChangeUsage, 1, kNoCalls},
        Case{"RouterNegative", {"-p", "1", "--", "-7"}, kAllWell, "", kChangeUsage, 1, kNoCalls}),
    case_name);

}  // namespace
}  // namespace zvtest

/*
 * Checks how zv_pingb turns its command line into one ping command for router 7, or refuses it.
 * Each row pairs arguments and a scripted answer with the expected output, error text, status and
 * calls. Accepted rows expect exactly one request, built by the ping helper; refused rows expect
 * the usage text, status 1 and no request at all.
 */
#include "case.hpp"

namespace zvtest {
namespace {

const std::string kUsage = "usage zv_pingb -c <count> [-s <size>] [-i <iface>] <id> <address>\n";
const std::vector<std::string> kNoCalls;

// Takes the arguments as the router's shell will see them, quotes included. The trailing & puts
// ping in the background, so the answer tells whether it was started and not whether the address
// replied.
std::string ping(const std::string& arguments) {
    return "pipe_request 7 remote_process " + literal("ping " + arguments + " > /dev/null &");
}
// Refused rows get this answer too, so a request sent by mistake would succeed and be noticed.
const std::string kStarted = "pipe remote_process 0 \"\"";

class Pingb : public testing::TestWithParam<Case> {};
TEST_P(Pingb, Start) { check("zv_pingb", GetParam()); }

// The count is sent as a number, so 010 becomes 10, while the size is sent as text and 0064 or 56k
// stay as typed. Options go out as -c, -s, -I whatever their order on the command line. An
// interface of 124 characters passes and one of 125 does not. The address of 490 letters would
// make a command of 10 + 490 + 14 = 514 characters, which is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, Pingb,
    testing::Values(
        Case{"CountAndAddress", {"-c", "3", "7", "127.0.0.1"}, kStarted, "", "", 0, {ping("-c 3 '127.0.0.1'")}},
        Case{"SizeBeforeInterface", {"-i", "eth 0", "-s", "64", "-c", "5", "7", "10.0.0.1", "more"}, kStarted, "", "",
             0, {ping("-c 5 -s 64 -I 'eth 0' '10.0.0.1'")}},
        Case{"CountLosesLeadingZeroSizeKeepsIt", {"-c", "010", "-s", "0064", "7", "h"}, kStarted, "", "", 0,
             {ping("-c 10 -s 0064 h")}},
        Case{"SizeDigitsThenLettersKept", {"-c", "1", "-s", "56k", "7", "h"}, kStarted, "", "", 0,
             {ping("-c 1 -s 56k h")}},
        Case{"AddressQuoted", {"-c", "1", "7", "$(reboot)"}, kStarted, "", "", 0, {ping("-c 1 '$(reboot)'")}},
        Case{"RepeatedOptionLastWins", {"-c", "1", "-c", "2", "7", "h"}, kStarted, "", "", 0, {ping("-c 2 h")}},
        Case{"StartFailed", {"-c", "1", "7", "h"}, "pipe remote_process 2 \"ping: unknown host\"", "",
             "Error while start ping.\n", 2, {ping("-c 1 h")}},
        Case{"NoAnswer", {"-c", "1", "7", "h"}, "pipe remote_process -1 \"down\"", "", "No answer from router.\n", 120,
             {ping("-c 1 h")}},
        Case{"NoCount", {"7", "h"}, kStarted, "", kUsage, 1, kNoCalls},
        Case{"CountZero", {"-c", "0", "7", "h"}, kStarted, "", kUsage, 1, kNoCalls},
        Case{"CountNegative", {"-c", "-1", "7", "h"}, kStarted, "", kUsage, 1, kNoCalls},
        Case{"CountLetters", {"-c", "x", "7", "h"}, kStarted, "", kUsage, 1, kNoCalls},
        Case{"SizeZeroStopsBeforeBadOption", {"-s", "0", "-x", "-c", "1", "7", "h"}, kStarted, "", kUsage, 1,
             kNoCalls},
        Case{"SizeLetters", {"-c", "1", "-s", "big", "7", "h"}, kStarted, "", kUsage, 1, kNoCalls},
        Case{"UnknownOption", {"-c", "1", "-x", "7", "h"}, kStarted, "", "zv_pingb: invalid option -- 'x'\n" + kUsage,
             1, kNoCalls},
        Case{"SizeWithoutValue", {"-c", "1", "7", "h", "-s"}, kStarted, "",
             "zv_pingb: option requires an argument -- 's'\n" + kUsage, 1, kNoCalls},
        Case{"NoRouter", {"-c", "1"}, kStarted, "", kUsage, 1, kNoCalls},
        Case{"RouterZero", {"-c", "1", "0", "h"}, kStarted, "", kUsage, 1, kNoCalls},
        Case{"NoAddress", {"-c", "1", "7"}, kStarted, "", kUsage, 1, kNoCalls},
        Case{"InterfaceFitsItsBound", {"-c", "1", "-i", std::string(124, 'i'), "7", "h"}, kStarted, "", "", 0,
             {ping("-c 1 -I " + std::string(124, 'i') + " h")}},
        Case{"InterfaceBeyondItsBound", {"-c", "1", "-i", std::string(125, 'i'), "7", "h"}, kStarted, "", kUsage, 1,
             kNoCalls},
        Case{"SizeBeyondItsBound", {"-c", "1", "-s", "1" + std::string(124, '0'), "7", "h"}, kStarted, "", kUsage, 1,
             kNoCalls},
        Case{"AddressBeyondTheCommandBound", {"-c", "1", "7", std::string(490, 'a')}, kStarted, "", kUsage, 1,
             kNoCalls}),
    case_name);

}  // namespace
}  // namespace zvtest

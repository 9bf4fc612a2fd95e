/*
 * Tests three tools that look up a stored record of a router and print one entry of it. The
 * scripts fill the doubles' database, the option letters choose the entry, and -p or -t the
 * record. The call record shows the lookup key and whether the result was given back. Across the
 * tables, status 0 means found, even if empty, 2 means no record or a null entry, and 1 means a
 * bad command line, for which the database is not touched.
 */
#include "case.hpp"

namespace zvtest {
namespace {

// Note that -p takes a value in zv_sim but none in zv_interface, where -t takes the value instead.
const std::string kSimUsage = "usage zv_sim [-i] [-n] [-o] [-c] [-k] [-p <position>] <id>\n";
const std::string kInterfaceUsage = "usage zv_interface [-i] [-n] [-p] [-t <type>] <id>\n";
const std::string kProductUsage = "usage zv_checkproduct <id>\n";
const std::vector<std::string> kNoCalls;

// Router 7: a full SIM record at position 1; at position 2 one whose entry
// 1 is null, entry 2 empty and entry 3 ends in a line end. Router 8 has none.
const std::string kSims =
    "sim 7 1 \"s0\" \"s1\" \"s2\" \"s3\" \"s4\" \"s5\"\n"
    "sim 7 2 \"p0\" null \"\" \"two\\nlines\\n\" \"p4\" \"p5\"\n";

// The two record lines of a lookup that found a record: the query, then the release of its result
// under the same key. For "7 1" that is "database_sel_sim 7 1" and "database_result_free sim 7 1".
// Rows without a record list the query alone, as there is nothing to release.
std::vector<std::string> sim_calls(const std::string& key) {
    return {"database_sel_sim " + key, "database_result_free sim " + key};
}

class Sim : public testing::TestWithParam<Case> {};
TEST_P(Sim, Lookup) { check("zv_sim", GetParam()); }

// Without a letter entry 0 is printed; i, n, o, c and k choose entries 1 to 5, and the last one
// given decides, also when grouped as in -ki. NullEntry and EmptyEntryFound print the same nothing
// and differ only in status, 2 against 0; the null case must still release the result. A position
// is checked as it is read, so a good 2 does not rescue a later 0, whereas an unused 9 followed by
// 2 is fine. The id may be followed by letters: 7abc is router 7.
INSTANTIATE_TEST_SUITE_P(
    Cases, Sim,
    testing::Values(
        Case{"NoOptionsEntry0Position1", {"7"}, kSims, "s0", "", 0, sim_calls("7 1")},
        Case{"I", {"-i", "7"}, kSims, "s1", "", 0, sim_calls("7 1")},
        Case{"N", {"-n", "7"}, kSims, "s2", "", 0, sim_calls("7 1")},
        Case{"O", {"-o", "7"}, kSims, "s3", "", 0, sim_calls("7 1")},
        Case{"C", {"-c", "7"}, kSims, "s4", "", 0, sim_calls("7 1")},
        Case{"K", {"-k", "7"}, kSims, "s5", "", 0, sim_calls("7 1")},
        Case{"LastLetterDecidesK", {"-i", "-k", "7"}, kSims, "s5", "", 0, sim_calls("7 1")},
        Case{"LastLetterDecidesI", {"-ki", "7"}, kSims, "s1", "", 0, sim_calls("7 1")},
        Case{"OptionsAfterTheId", {"7", "-k"}, kSims, "s5", "", 0, sim_calls("7 1")},
        Case{"Position", {"-p", "2", "7"}, kSims, "p0", "", 0, sim_calls("7 2")},
        Case{"PositionTwiceLastWins", {"-p", "9", "-p2", "7"}, kSims, "p0", "", 0, sim_calls("7 2")},
        Case{"EmptyEntryFound", {"-n", "-p", "2", "7"}, kSims, "", "", 0, sim_calls("7 2")},
        Case{"EntryPrintedUnchanged", {"-o", "-p", "2", "7"}, kSims, "two\nlines\n", "", 0, sim_calls("7 2")},
        Case{"NullEntry", {"-i", "-p", "2", "7"}, kSims, "", "", 2, sim_calls("7 2")},
        Case{"NoRecord", {"8"}, kSims, "", "", 2, {"database_sel_sim 8 1"}},
        Case{"NoRecordAtPosition", {"-p", "3", "7"}, kSims, "", "", 2, {"database_sel_sim 7 3"}},
        Case{"RouterDigitsThenLetters", {"7abc"}, kSims, "s0", "", 0, sim_calls("7 1")},
        Case{"FurtherArgumentsIgnored", {"7", "8"}, kSims, "s0", "", 0, sim_calls("7 1")},
        Case{"PositionZero", {"-p", "0", "7"}, kSims, "", kSimUsage, 1, kNoCalls},
        Case{"PositionNegative", {"-p", "-1", "7"}, kSims, "", kSimUsage, 1, kNoCalls},
        Case{"PositionLetters", {"-p", "x", "7"}, kSims, "", kSimUsage, 1, kNoCalls},
        Case{"GoodThenBadPosition", {"-p", "2", "-p", "0", "7"}, kSims, "", kSimUsage, 1, kNoCalls},
        // The bad position ends the tool before getopt sees -x.
        Case{"BadPositionStopsBeforeBadOption", {"-p", "0", "-x", "7"}, kSims, "", kSimUsage, 1, kNoCalls},
        Case{"UnknownOption", {"-x", "7"}, kSims, "", "zv_sim: invalid option -- 'x'\n" + kSimUsage, 1, kNoCalls},
        Case{"PositionWithoutValue", {"7", "-p"}, kSims, "",
             "zv_sim: option requires an argument -- 'p'\n" + kSimUsage, 1, kNoCalls},
        Case{"NoRouter", {"-k"}, kSims, "", kSimUsage, 1, kNoCalls},
        Case{"RouterZero", {"0"}, kSims, "", kSimUsage, 1, kNoCalls},
        Case{"RouterLetters", {"abc"}, kSims, "", kSimUsage, 1, kNoCalls},
        Case{"RouterAfterDoubleDash", {"--", "-7"}, kSims, "", kSimUsage, 1, kNoCalls}),
    case_name);

// Router 7: interface records of types 1 and 2; entry 2 of type 2 is null.
const std::string kInterfaces =
    "interface 7 1 \"eth0\" \"10.0.0.1\" \"lan\" \"up\"\n"
    "interface 7 2 \"wwan0\" \"\" null \"down\"\n";

// As sim_calls, with the record type as the second number of the key: "7 2" is type 2 of router 7.
std::vector<std::string> interface_calls(const std::string& key) {
    return {"database_sel_interface " + key, "database_result_free interface " + key};
}

class Interface : public testing::TestWithParam<Case> {};
TEST_P(Interface, Lookup) { check("zv_interface", GetParam()); }

// Here i, n and p choose entries 1, 2 and 3, and the type defaults to 1. In the row Type, -t 2
// picks the second record and -p its entry 3, so "down" is printed. Entries 1 and 2 of that record
// are empty and null, which separates status 0 from status 2 once more. The double dash in
// RouterNegative keeps getopt from taking -7 for an option, so that the id itself is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, Interface,
    testing::Values(
        Case{"NoOptionsEntry0Type1", {"7"}, kInterfaces, "eth0", "", 0, interface_calls("7 1")},
        Case{"I", {"-i", "7"}, kInterfaces, "10.0.0.1", "", 0, interface_calls("7 1")},
        Case{"N", {"-n", "7"}, kInterfaces, "lan", "", 0, interface_calls("7 1")},
        // -p takes no value here: the 7 is the router id.
        Case{"PSelectsEntry3", {"-p", "7"}, kInterfaces, "up", "", 0, interface_calls("7 1")},
        Case{"LastLetterDecides", {"-p", "-i", "7"}, kInterfaces, "10.0.0.1", "", 0, interface_calls("7 1")},
        Case{"Type", {"-t", "2", "-p", "7"}, kInterfaces, "down", "", 0, interface_calls("7 2")},
        Case{"EmptyEntryFound", {"-i", "-t", "2", "7"}, kInterfaces, "", "", 0, interface_calls("7 2")},
        Case{"NullEntry", {"-n", "-t", "2", "7"}, kInterfaces, "", "", 2, interface_calls("7 2")},
        Case{"NoRecord", {"-t", "3", "7"}, kInterfaces, "", "", 2, {"database_sel_interface 7 3"}},
        Case{"TypeZero", {"-t", "0", "7"}, kInterfaces, "", kInterfaceUsage, 1, kNoCalls},
        Case{"TypeLetters", {"-t", "abc", "7"}, kInterfaces, "", kInterfaceUsage, 1, kNoCalls},
        Case{"SimLetterUnknownHere", {"-k", "7"}, kInterfaces, "",
             "zv_interface: invalid option -- 'k'\n" + kInterfaceUsage, 1, kNoCalls},
        Case{"TypeWithoutValue", {"7", "-t"}, kInterfaces, "",
             "zv_interface: option requires an argument -- 't'\n" + kInterfaceUsage, 1, kNoCalls},
        Case{"NoRouter", {}, kInterfaces, "", kInterfaceUsage, 1, kNoCalls},
        Case{"RouterNegative", {"--", "-7"}, kInterfaces, "", kInterfaceUsage, 1, kNoCalls}),
    case_name);

// Router 7 has a product name containing quotes, router 9 an empty one, and router 8 none, so that
// an empty name and a missing one can be told apart.
const std::string kProducts = "product 7 \"XR-500 \\\"lab\\\"\"\nproduct 9 \"\"\n";

class CheckProduct : public testing::TestWithParam<Case> {};
TEST_P(CheckProduct, Lookup) { check("zv_checkproduct", GetParam()); }

// The expected calls hold the query alone: this lookup records no release, unlike the two above.
// The tool takes exactly one argument, so a second id is refused here, where zv_sim ignores it. As
// there is no option parsing, -7 and -x are read as numbers, become negative and 0, and end with
// the plain usage text, without a getopt message before it.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckProduct,
    testing::Values(
        Case{"Product", {"7"}, kProducts, "XR-500 \"lab\"", "", 0, {"database_sel_product 7"}},
        Case{"EmptyProductFound", {"9"}, kProducts, "", "", 0, {"database_sel_product 9"}},
        Case{"NoProduct", {"8"}, kProducts, "", "", 2, {"database_sel_product 8"}},
        Case{"RouterDigitsThenLetters", {"7x"}, kProducts, "XR-500 \"lab\"", "", 0, {"database_sel_product 7"}},
        Case{"NoArgument", {}, kProducts, "", kProductUsage, 1, kNoCalls},
        Case{"TwoArguments", {"7", "8"}, kProducts, "", kProductUsage, 1, kNoCalls},
        Case{"RouterZero", {"0"}, kProducts, "", kProductUsage, 1, kNoCalls},
        Case{"RouterLetters", {"abc"}, kProducts, "", kProductUsage, 1, kNoCalls},
        // No options here: a minus sign is read as part of the number.
        Case{"MinusIsNoOption", {"-7"}, kProducts, "", kProductUsage, 1, kNoCalls},
        Case{"LetterIsNoOption", {"-x"}, kProducts, "", kProductUsage, 1, kNoCalls}),
    case_name);

}  // namespace
}  // namespace zvtest

// Interface records are checked as they enter the lab, by every way in
// (zvlab interface, import, topology apply): what the running router
// cannot take is refused with its reason and nothing is stored; what it
// can take becomes its interface.
#include <nlohmann/json.hpp>

#include "lab_fixture.hpp"

namespace zvtest {
namespace {

using Json = nlohmann::ordered_json;

// The ways a record enters the lab, each with how it says a refusal.
class ZvlabRecords : public LabTest {
protected:
    // Router 7 has to be running, not just added: interfaces() asks the live router through
    // zv_remote, and an accepted record has to show up there. A failed ASSERT here keeps the test
    // body from running at all.
    void SetUp() override {
        LabTest::SetUp();
        ASSERT_EQ(lab({"add", "7"}).status, 0);
        ASSERT_EQ(lab({"start", "7"}).status, 0);
    }
    static Json entries_json(const std::vector<const char*>& entries) {
        Json all = Json::array();
        for (const char* entry : entries) all.push_back(entry ? Json(entry) : Json(nullptr));
        return all;
    }
    // An absent entry is typed as the two characters \N, so the entries after it keep their
    // positions.
    Outcome by_command_line(int type, const std::vector<const char*>& entries) {
        std::vector<std::string> args = {"interface", "7", std::to_string(type)};
        for (const char* entry : entries) args.push_back(entry ? entry : "\\N");
        return lab(args);
    }
    // The document goes in on standard input. Its list of routers is empty because SetUp has
    // already added router 7, the one the record names.
    Outcome by_import(int type, const std::vector<const char*>& entries) {
        // The outermost braces around the record make an array holding one object; with one pair
        // fewer, "interface" would be the object itself.
        const Json doc = {{"routers", Json::array()},
                          {"records",
                           {{"sim", Json::array()},
                            {"interface", {{{"router", 7}, {"type", type}, {"entries", entries_json(entries)}}}},
                            {"product", Json::array()}}}};
        return lab({"import"}, doc.dump());
    }
    // The document is read from a file, and its path begins the refusals the tests expect, so the
    // name lab.json here and in those strings must change together.
    Outcome by_topology(int type, const std::vector<const char*>& entries) {
        const Json doc = {{"routers", Json::array()},
                          {"interfaces", {{{"router", 7}, {"type", type}, {"entries", entries_json(entries)}}}},
                          {"links", Json::array()}};
        return lab({"topology", "apply", dir.write("lab.json", doc.dump())});
    }
    // The router's interfaces and their addresses, as ip shows them.
    std::string interfaces() {
        // One line of text comes back: each IPv4 address as "name address/prefix", sorted so that
        // the order of creation does not matter, each followed by a comma, then the number of
        // links. The count is what shows an interface without an address, which the first part
        // leaves out.
        return tool("zv_remote", {"7", "ip -o -4 address show | sed 's/^[0-9]*: \\([^ ]*\\) *inet \\([^ ]*\\).*/\\1 "
                                       "\\2/' | sort | tr '\\n' ,; ip -o link | wc -l"})
            .out;
    }
};

TEST_F(ZvlabRecords, WhatTheRouterCannotTakeIsRefusedEveryWayIn) {
    // Each row gives one reason, which all three ways must report in the same words; only what
    // surrounds it differs. Entries are in the record's order: name, address, kind.
    struct Case {
        const char* name;
        int type;
        std::vector<const char*> entries;
        const char* field;  // of the topology document
        const char* why;
    };
    // Several rows sit just past a limit: prefixes 33 and 0 around 1 to 32, a name of 16
    // characters where 15 fit, type 10000 after 9999. The wwan0 row is refused for its kind, lan;
    // the next test has the same name accepted as mobile.
    const Case cases[] = {
        {.name = "an address past 255", .type = 1, .entries = {"eth0", "10.70.14.300", "lan"},
         .field = "entries[1]", .why = "10.70.14.300 is not an IPv4 address"},
        {.name = "a prefix past 32", .type = 1, .entries = {"eth0", "10.70.14.3/33", "lan"}, .field = "entries[1]",
         .why = "10.70.14.3/33 has a prefix length that is not a number from 1 to 32"},
        {.name = "a prefix of 0, a default route", .type = 1, .entries = {"eth0", "10.70.14.3/0"},
         .field = "entries[1]", .why = "10.70.14.3/0 has a prefix length that is not a number from 1 to 32"},
        {.name = "a prefix that is no number", .type = 1, .entries = {"eth0", "10.70.14.3/2x"},
         .field = "entries[1]", .why = "10.70.14.3/2x has a prefix length that is not a number from 1 to 32"},
        {.name = "a loopback address", .type = 1, .entries = {"eth0", "127.0.0.2", "lan"}, .field = "entries[1]",
         .why = "127.0.0.2 is not an address an interface of the lab holds (0/8, 127/8 and 224/3 are not)"},
        {.name = "a multicast address", .type = 1, .entries = {"eth0", "224.0.0.1/24"}, .field = "entries[1]",
         .why = "224.0.0.1/24 is not an address an interface of the lab holds (0/8, 127/8 and 224/3 are not)"},
        {.name = "an address without a name", .type = 1, .entries = {nullptr, "10.70.14.1"}, .field = "entries[1]",
         .why = "an address needs an interface name"},
        {.name = "a name past 15 characters", .type = 1, .entries = {"eth0123456789012", "10.70.14.1"},
         .field = "entries[0]",
         .why = "eth0123456789012 is not an interface name (at most 15 letters, digits, '_', '-' or '.', the "
                "first a letter)"},
        {.name = "a name with a space", .type = 1, .entries = {"eth 0", "10.70.14.1"}, .field = "entries[0]",
         .why = "eth 0 is not an interface name (at most 15 letters, digits, '_', '-' or '.', the first a letter)"},
        {.name = "a name with a slash", .type = 1, .entries = {"eth/0", "10.70.14.1"}, .field = "entries[0]",
         .why = "eth/0 is not an interface name (at most 15 letters, digits, '_', '-' or '.', the first a letter)"},
        {.name = "the loopback's name", .type = 1, .entries = {"lo", "10.70.14.1"}, .field = "entries[0]",
         .why = "lo is an interface the lab gives every router itself"},
        {.name = "the management interface's name", .type = 1, .entries = {"mgmt0", "10.70.14.1"},
         .field = "entries[0]", .why = "mgmt0 is an interface the lab gives every router itself"},
        {.name = "the mobile interface's name on a lan", .type = 2, .entries = {"wwan0", "10.64.0.2", "lan"},
         .field = "entries[0]", .why = "wwan0 is an interface the lab gives every router itself"},
        {.name = "an unknown kind", .type = 1, .entries = {"eth0", "10.70.14.1", "dmz"}, .field = "entries[2]",
         .why = "kind dmz is none the lab knows (lan, wan or mobile)"},
        {.name = "a type the network does not make", .type = 10000, .entries = {"eth0", "10.70.14.1", "lan"},
         .field = "type", .why = "10000 is out of range (1-9999) for a record that names an interface"},
    };
    // Taken once, before any row, and compared after the last, so an interface made by any refused
    // record would show.
    const std::string before = interfaces();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome typed = by_command_line(c.type, c.entries);
        // A bad record on the command line counts as wrong usage: status 1 and the hint to the
        // help. The same record inside a document gives status 2 and no hint.
        EXPECT_EQ(typed.status, 1);
        EXPECT_EQ(typed.err, "zvlab: " + std::string(c.why) + "\nTry 'zvlab --help'.\n");
        const Outcome imported = by_import(c.type, c.entries);
        EXPECT_EQ(imported.status, 2);
        EXPECT_EQ(imported.err, "zvlab: cannot import the document: the interface record of router 7 of type " +
                                    std::to_string(c.type) + ": " + c.why + "\n");
        const Outcome applied = by_topology(c.type, c.entries);
        EXPECT_EQ(applied.status, 2);
        EXPECT_EQ(applied.err, "zvlab: " + dir.path() + "/lab.json: interfaces[0]." + c.field + ": " + c.why + "\n");
        // Router 7 has no interface record in this test, so any line starting this way would come
        // from one of the three refused attempts.
        EXPECT_EQ(lab({"list"}).out.find("interface 7"), std::string::npos) << "stored";
    }
    EXPECT_EQ(interfaces(), before);
}

// Records the router takes, each way in, become its interfaces; one that
// names an interface another record of the router has is refused, as the
// router cannot have it twice, and nothing of it is stored.
TEST_F(ZvlabRecords, WhatTheRouterTakesIsItsInterface) {
    ASSERT_EQ(by_command_line(1, {"eth0", "10.70.14.1", "lan"}).status, 0);
    const Outcome imported = by_import(2, {"eth1", "10.70.15.1/30", "wan"});
    ASSERT_EQ(imported.status, 0) << imported.err;
    // Neither the missing kind nor the free text after it keeps the interface from being made.
    const Outcome applied = by_topology(3, {"eth2", "10.70.16.1/16", nullptr, "x"});
    ASSERT_EQ(applied.status, 0) << applied.err;
    ASSERT_EQ(by_command_line(4, {"eth3"}).status, 0);  // no address: a plain interface
    ASSERT_EQ(by_command_line(5, {"wwan0", "10.64.0.2", "mobile"}).status, 0);  // the lookups' alone
    // The 6 counts lo, mgmt0 and eth0 to eth3. eth3 has no address and shows only in that count;
    // wwan0 is in neither part, although its record was accepted.
    const std::string made = "eth0 10.70.14.1/24,eth1 10.70.15.1/30,eth2 10.70.16.1/16,lo 127.0.0.1/32,"
                             "mgmt0 127.42.0.7/32,6\n";
    EXPECT_EQ(interfaces(), made);

    const std::string twice = "router 7's interface records of types 1 and 6 both name eth0";
    const Outcome typed = by_command_line(6, {"eth0", "10.70.17.1"});
    // Status 2 here, unlike the malformed records above: this one is well formed and fails only
    // against what the lab already holds.
    EXPECT_EQ(typed.status, 2);
    EXPECT_EQ(typed.err, "zvlab: " + twice + "\n");
    const Outcome again = by_import(6, {"eth0", "10.70.17.1"});
    EXPECT_EQ(again.status, 2);
    EXPECT_EQ(again.err, "zvlab: cannot import the document: " + twice + "\n");
    const Outcome reapplied = by_topology(6, {"eth0", "10.70.17.1"});
    EXPECT_EQ(reapplied.status, 2);
    // No index follows "interfaces" this time, as the clash is with a record stored earlier and
    // not within the document.
    EXPECT_EQ(reapplied.err, "zvlab: " + dir.path() + "/lab.json: interfaces: " + twice + "\n");
    // The search includes type 6, because router 7 rightly has records of types 1 to 5 by now.
    EXPECT_EQ(lab({"list"}).out.find("interface 7 6"), std::string::npos) << "stored";
    EXPECT_EQ(interfaces(), made);
}

}  // namespace
}  // namespace zvtest

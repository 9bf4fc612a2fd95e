// zvlab topology apply: a document checked whole and stored whole; applied
// again it changes nothing, and what differs from the lab changes only
// with --replace. And what the command line refuses alike: bad numbers,
// addresses and link ends.
#include <nlohmann/json.hpp>

#include <functional>

#include "lab_fixture.hpp"

namespace zvtest {
namespace {

using Json = nlohmann::ordered_json;

class ZvlabTopology : public LabTest {
protected:
    void SetUp() override {
        LabTest::SetUp();
        for (const char* router : {"7", "8"}) ASSERT_EQ(lab({"add", router}).status, 0);
        ASSERT_EQ(lab({"interface", "7", "3", "eth0", "10.7.0.1/24"}).status, 0);
        ASSERT_EQ(lab({"link", "add", "7", "8", "--delay", "5", "--loss", "0.5"}).status, 0);
        const Outcome exported = lab({"topology", "export"});
        ASSERT_EQ(exported.status, 0) << exported.err;
        before = exported.out;
        document = Json::parse(before);
    }
    // The document with a router 9 the lab lacks, its record and its link:
    // a part of it stored before a refusal shows. As topology export shows it.
    Json with_nine() const {
        Json doc = document;
        doc["routers"].push_back({{"id", 9}, {"address", "127.42.0.9"}});
        doc["interfaces"].push_back({{"router", 9}, {"type", 3}, {"entries", {"eth0", "10.9.0.1/24", nullptr, nullptr}}});
        Json link = doc["links"][0];
        link["a"] = 8, link["a_interface"] = "eth2", link["b"] = 9, link["b_interface"] = "eth1";
        doc["links"].push_back(link);
        return doc;
    }
    std::string write(const Json& doc) const { return dir.write("lab.json", doc.dump(2)); }
    Outcome apply(const Json& doc, bool replace = false) {
        const std::string path = write(doc);
        return replace ? lab({"topology", "apply", "--replace", path}) : lab({"topology", "apply", path});
    }
    std::string exported() { return lab({"topology", "export"}).out; }

    std::string before;  // the export of the lab as it was
    Json document;
};

TEST_F(ZvlabTopology, RefusedWholeNamingTheFieldAndNothingStored) {
    struct Case {
        const char* name;
        std::function<void(Json&)> spoil;
        std::string says;
    };
    const Case cases[] = {
        {.name = "an id that wraps", .spoil = [](Json& doc) { doc["routers"][1]["id"] = 4294973484ULL; },
         .says = "routers[1].id: 4294973484 is out of range (1-65535)"},
        {.name = "an id with a fraction", .spoil = [](Json& doc) { doc["routers"][1]["id"] = 6188.5; },
         .says = "routers[1].id: 6188.5 is not a whole number"},
        {.name = "an id 0", .spoil = [](Json& doc) { doc["routers"][1]["id"] = 0; },
         .says = "routers[1].id: 0 is out of range (1-65535)"},
        {.name = "a router twice", .spoil = [](Json& doc) { doc["routers"][2]["id"] = 7; },
         .says = "routers[2].id: router 7 is in the document twice"},
        {.name = "an address of no host", .spoil = [](Json& doc) { doc["routers"][2]["address"] = "999.1.1.1"; },
         .says = "routers[2].address: 999.1.1.1 is not an IPv4 address"},
        {.name = "an address not a string", .spoil = [](Json& doc) { doc["routers"][2]["address"] = 5; },
         .says = "routers[2].address: 5 is not a string"},
        {.name = "a record's type not a number", .spoil = [](Json& doc) { doc["interfaces"][1]["type"] = "x"; },
         .says = "interfaces[1].type: \"x\" is not a whole number"},
        {.name = "a delay that wraps", .spoil = [](Json& doc) { doc["links"][1]["delay_ms"] = 4294967301ULL; },
         .says = "links[1].delay_ms: 4294967301 is out of range (0-60000)"},
        {.name = "a delay with a fraction", .spoil = [](Json& doc) { doc["links"][1]["delay_ms"] = 1.5; },
         .says = "links[1].delay_ms: 1.5 is not a whole number"},
        {.name = "a negative jitter", .spoil = [](Json& doc) { doc["links"][1]["jitter_ms"] = -1; },
         .says = "links[1].jitter_ms: -1 is out of range (0-60000)"},
        {.name = "a loss finer than four decimals", .spoil = [](Json& doc) { doc["links"][1]["loss_percent"] = 0.00001; },
         .says = "links[1].loss_percent: 1e-05 is not a percentage from 0 to 100 with at most four decimals"},
        {.name = "a rate missing", .spoil = [](Json& doc) { doc["links"][1].erase("rate_kbit"); },
         .says = "links[1].rate_kbit: missing"},
        {.name = "up not a boolean", .spoil = [](Json& doc) { doc["links"][1]["up"] = "yes"; },
         .says = "links[1].up: \"yes\" is neither true nor false"},
        {.name = "an interface name with a blank", .spoil = [](Json& doc) { doc["links"][1]["b_interface"] = "eth 1"; },
         .says = "links[1].b_interface: eth 1 is not an interface name (at most 15 letters, digits, '_', '-' or '.', "
                 "the first a letter)"},
        {.name = "an interface name too long",
         .spoil = [](Json& doc) { doc["links"][1]["b_interface"] = "abcdefghijklmnop"; },
         .says = "links[1].b_interface: abcdefghijklmnop is not an interface name (at most 15 letters, digits, '_', "
                 "'-' or '.', the first a letter)"},
        {.name = "a link end the lab uses", .spoil = [](Json& doc) { doc["links"][1]["a_interface"] = "wwan0"; },
         .says = "links[1].a_interface: wwan0 is an interface the lab gives every router itself"},
        {.name = "a link of a router with itself",
         .spoil = [](Json& doc) { doc["links"][1]["a"] = 9, doc["links"][1]["a_interface"] = "eth1"; },
         .says = "links[1]: a link joins two interfaces, not eth1 with itself"},
        {.name = "an interface on two links", .spoil = [](Json& doc) { doc["links"][1]["a_interface"] = "eth1"; },
         .says = "links[1]: 8:eth1 is on another link of the document"},
        {.name = "a link to a router neither has", .spoil = [](Json& doc) { doc["links"][1]["b"] = 99; },
         .says = "links[1].b: router 99 is neither in the document nor in the lab"},
        {.name = "no links", .spoil = [](Json& doc) { doc.erase("links"); }, .says = "links: missing"},
        {.name = "links not an array", .spoil = [](Json& doc) { doc["links"] = Json::object(); },
         .says = "links: not an array"},
        {.name = "a record of a router neither has", .spoil = [](Json& doc) { doc["interfaces"][1]["router"] = 99; },
         .says = "interfaces[1].router: router 99 is neither in the document nor in the lab"},
    };
    const std::string listed = lab({"list"}).out;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json spoilt = with_nine();
        c.spoil(spoilt);
        const Outcome got = apply(spoilt);
        EXPECT_EQ(got.status, 2);
        EXPECT_EQ(got.err, "zvlab: " + dir.path() + "/lab.json: " + c.says + "\n");
        EXPECT_EQ(got.out, "");
        EXPECT_EQ(exported(), before);
        EXPECT_EQ(lab({"list"}).out, listed);
        EXPECT_FALSE(std::filesystem::exists(dir.path() + "/routers/9"));
    }
}

// The same document again is no change; what the lab lost is added back.
TEST_F(ZvlabTopology, AppliedAgainAddsOnlyWhatIsMissing) {
    const Outcome again = apply(document);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(exported(), before);

    const Json whole = with_nine();
    const Outcome nine = apply(whole);
    EXPECT_EQ(nine.status, 0) << nine.err;
    EXPECT_EQ(nine.out, "router 9 at 127.42.0.9, root " + dir.path() + "/routers/9\n");
    EXPECT_EQ(Json::parse(exported()), whole);
    EXPECT_EQ(lab({"status", "9", "ppp", "Signal", "-71dBm"}).status, 0) << "router 9 has its root";

    ASSERT_EQ(lab({"link", "remove", "7", "8"}).status, 0);
    ASSERT_EQ(lab({"remove", "9"}).status, 0);
    const Outcome back = apply(whole);
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(Json::parse(exported()), whole);
}

// A lab that differs is named where it does, and left as it is; with
// --replace it takes the document's.
TEST_F(ZvlabTopology, WhatDiffersIsNamedAndReplacedOnlyWhenAsked) {
    ASSERT_EQ(lab({"link", "set", "7", "8", "--delay", "9"}).status, 0);
    ASSERT_EQ(lab({"link", "down", "7", "8"}).status, 0);
    ASSERT_EQ(lab({"link", "add", "8:eth2", "7:eth2"}).status, 0);
    const std::string changed = exported();
    Json doc = with_nine();
    doc["routers"][1]["address"] = "127.0.0.8";
    doc["interfaces"][0]["entries"][1] = "10.7.0.2/24";
    doc["links"][1]["b"] = 7;  // 8:eth2 to 7:eth3, while the lab has 8:eth2 to 7:eth2
    doc["links"][1]["b_interface"] = "eth3";

    const Outcome refused = apply(doc);
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err,
              "zvlab: router 8 in the document has address 127.0.0.8, the lab has 127.42.0.8\n"
              "zvlab: the interface record of router 7 of type 3 in the document has [eth0, 10.7.0.2/24, null, null], "
              "the lab has [eth0, 10.7.0.1/24, null, null]\n"
              "zvlab: link 7:eth1 8:eth1 is up in the document, down in the lab\n"
              "zvlab: link 7:eth1 8:eth1 in the document has delay 5 ms, the lab has 9 ms\n"
              "zvlab: the document links 8:eth2 7:eth3, the lab has 8:eth2 7:eth2 instead\n"
              "zvlab: the lab differs from " +
                  dir.path() + "/lab.json: nothing changed (--replace takes the document's)\n");
    EXPECT_EQ(exported(), changed);
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/routers/9"));

    doc["links"][1]["b"] = 9, doc["links"][1]["b_interface"] = "eth1";
    const Outcome replaced = apply(doc, true);
    EXPECT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_EQ(replaced.err, "");
    EXPECT_EQ(Json::parse(exported()), doc);
    EXPECT_EQ(apply(doc).status, 0) << "the lab is the document's now";
}

// What the command line refuses, as the document does.
TEST_F(ZvlabTopology, CommandLineRefusals) {
    ASSERT_EQ(lab({"link", "remove", "7", "8"}).status, 0);
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    const std::string name_rule = " is not an interface name (at most 15 letters, digits, '_', '-' or '.', the "
                                  "first a letter)";
    const Case cases[] = {
        {.args = {"link", "add", "7000", "7000"},
         .says = "a link of router 7000 with itself needs both its interfaces named"},
        {.args = {"link", "add", "7", "7"}, .says = "a link of router 7 with itself needs both its interfaces named"},
        {.args = {"link", "add", "7:eth1", "7"}, .says = "a link of router 7 with itself needs both its interfaces named"},
        {.args = {"link", "add", "7:eth1", "7:eth1"}, .says = "a link joins two interfaces, not eth1 with itself"},
        {.args = {"link", "add", "7:wwan0", "8"}, .says = "wwan0 is an interface the lab gives every router itself"},
        {.args = {"link", "add", "7", "8:mgmt0"}, .says = "mgmt0 is an interface the lab gives every router itself"},
        {.args = {"link", "add", "7:lo", "8"}, .says = "lo is an interface the lab gives every router itself"},
        {.args = {"link", "add", "7:eth 1", "8"}, .says = "eth 1" + name_rule},
        {.args = {"link", "add", "7:a/b", "8"}, .says = "a/b" + name_rule},
        {.args = {"link", "add", "7:abcdefghijklmnop", "8"}, .says = "abcdefghijklmnop" + name_rule},
        {.args = {"link", "add", "7", "8", "--delay", "4294967301"},
         .says = "--delay: 4294967301 is out of range (0-60000)"},
        {.args = {"link", "add", "7", "8", "--delay", "1.5"}, .says = "--delay: 1.5 is not a whole number"},
        {.args = {"link", "add", "7", "8", "--loss", "0.00001"},
         .says = "--loss: 0.00001 is not a percentage from 0 to 100 with at most four decimals"},
        {.args = {"add", "9", "--address", "abc"}, .says = "--address: abc is not an IPv4 address"},
        {.args = {"add", "9", "--address", "999.1.1.1"}, .says = "--address: 999.1.1.1 is not an IPv4 address"},
        {.args = {"add", "9", "--real", "--address", "a b"}, .says = "--address: a b is neither an address nor a host name"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& arg : c.args) line += " " + arg;
        SCOPED_TRACE("zvlab" + line);
        const Outcome got = lab(c.args);
        EXPECT_EQ(got.status, 1);
        EXPECT_EQ(got.err, "zvlab: " + c.says + "\nTry 'zvlab --help'.\n");
        EXPECT_EQ(lab({"link", "list"}).out, "");
        EXPECT_EQ(lab({"list", "--ids"}).out, "7\n8\n");
    }
    // A router with itself between two interfaces it names.
    const Outcome own = lab({"link", "add", "7:eth1", "7:eth2"});
    EXPECT_EQ(own.status, 0) << own.err;
    EXPECT_EQ(lab({"link", "list"}).out, "7:eth1 7:eth2 up, delay 0 ms, jitter 0 ms, loss 0 %, rate unlimited\n");
}

}  // namespace
}  // namespace zvtest

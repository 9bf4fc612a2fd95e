// zvlab import: a document stored whole, or refused with nothing stored.
#include <nlohmann/json.hpp>

#include <functional>

#include "lab_fixture.hpp"

namespace zvtest {
namespace {

using Json = nlohmann::ordered_json;

// Each test starts from a lab of routers 7 and 8, one sim record of router 7 and one product
// record of router 8. SetUp keeps the export of that lab as text, to compare with later, and a
// parsed copy with valid changes, which the tests alter further and import.
class ZvlabImport : public LabTest {
protected:
    void SetUp() override {
        LabTest::SetUp();
        ASSERT_EQ(lab({"add", "7", "--password-stdin"}, "pw7\n").status, 0);
        ASSERT_EQ(lab({"add", "8", "--password-stdin"}, "pw8\n").status, 0);
        ASSERT_EQ(lab({"sim", "7", "1", "8944"}).status, 0);
        ASSERT_EQ(lab({"product", "8", "XR-500"}).status, 0);
        // With the passwords in it, the export compared later would also show a password changed
        // by a refused import.
        const Outcome exported = lab({"export", "--passwords"});
        ASSERT_EQ(exported.status, 0) << exported.err;
        before = exported.out;
        document = Json::parse(before);
        // Every document changes the first router, so that a change
        // stored before a refusal shows.
        document["routers"][0]["port"] = "2222";
        // A record is changed as well as a router, 8944 to 1111, so that records stored before a
        // refusal show too.
        document["records"]["sim"][0]["entries"][0] = "1111";
    }
    std::string before;  // the export of the lab as it was
    Json document;
};

TEST_F(ZvlabImport, RefusedWholeAndNothingStored) {
    struct Case {
        const char* name;
        std::function<void(Json&)> spoil;
        // What follows the common prefix on stderr, up to the newline; the whole of stderr is
        // compared.
        std::string says;
    };
    // In these cases routers[0] is router 7 and routers[1] router 8. Several bad numbers would
    // pass if converted carelessly: 4294967303 is 2^32 + 7, which cut to 32 bits is router 7, and
    // 8.5 and 1.5 cut to whole numbers are the right router and position. Even 8.0 is refused, for
    // being written as a fraction.
    const Case cases[] = {
        {"a record naming a router neither has, last",
         [](Json& doc) { doc["records"]["product"].push_back({{"router", 99}, {"product", "XR-9"}}); },
         "the product record of router 99 names a router that neither it nor the lab has"},
        {"a router twice", [](Json& doc) { doc["routers"].push_back(doc["routers"][1]); }, "router 8 is in it twice"},
        {"a router id not whole", [](Json& doc) { doc["routers"][1]["id"] = 2.7; },
         "a router id: 2.7 is not a whole number"},
        {"a router id written whole as a fraction", [](Json& doc) { doc["routers"][1]["id"] = 8.0; },
         "a router id: 8.0 is not a whole number"},
        {"a router id beyond the range", [](Json& doc) { doc["routers"][1]["id"] = 4294967303ULL; },
         "a router id: 4294967303 is out of range (1-65535)"},
        {"a router id 0", [](Json& doc) { doc["routers"][1]["id"] = 0; }, "a router id: 0 is out of range (1-65535)"},
        {"a record's router id 0", [](Json& doc) { doc["records"]["product"][0]["router"] = 0; },
         "a product record's router id: 0 is out of range (1-65535)"},
        {"an address of no host", [](Json& doc) { doc["routers"][1]["address"] = "999.1.1.1"; },
         "router 8's address: 999.1.1.1 is not an IPv4 address"},
        {"a record's position not whole", [](Json& doc) { doc["records"]["sim"][0]["position"] = 1.5; },
         "a sim record's position: 1.5 is not a whole number"},
        {"a record's router not whole", [](Json& doc) { doc["records"]["product"][0]["router"] = 8.5; },
         "a product record's router id: 8.5 is not a whole number"},
        {"a record twice", [](Json& doc) { doc["records"]["sim"].push_back(doc["records"]["sim"][0]); },
         "the sim record of router 7 at position 1 is in it twice"},
        {"a router of an unknown kind", [](Json& doc) { doc["routers"][1]["kind"] = "virtual"; },
         "router 8 of a kind the lab does not know: virtual"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Spoilt in a copy, so that each case has one fault and the next starts from the valid
        // document.
        Json spoilt = document;
        c.spoil(spoilt);
        const Outcome got = lab({"import"}, spoilt.dump());
        EXPECT_EQ(got.status, 2);
        EXPECT_EQ(got.err, "zvlab: cannot import the document: " + c.says + "\n");
        EXPECT_EQ(got.out, "");
        EXPECT_EQ(lab({"export", "--passwords"}).out, before);
    }
}

// What the store itself refuses, late in the document, undoes what came
// before it.
TEST_F(ZvlabImport, RefusalOfTheStoreMidwayStoresNothing) {
    // The document is well formed and its routers and records agree, so this refusal comes from
    // the store; its message lacks the "cannot import the document" of the cases above. Router 7's
    // new port and sim entry must be undone with it.
    document["records"]["product"][0]["product"] = std::string(70000, 'p');
    const Outcome got = lab({"import"}, document.dump());
    EXPECT_EQ(got.status, 2);
    // rfind from position 0 returns 0 only when the text begins with this, which leaves the limit
    // in the message unchecked.
    EXPECT_EQ(got.err.rfind("zvlab: product longer than ", 0), 0u) << got.err;
    EXPECT_EQ(lab({"export", "--passwords"}).out, before);
}

// A record may name a router the lab has that the document leaves out.
TEST_F(ZvlabImport, RecordOfARouterOnlyTheLabHasIsStored) {
    // Router 8 leaves the document while its product record stays, so the record can be matched
    // only with the router already in the lab.
    document["routers"].erase(1);
    document["records"]["product"][0]["product"] = "XR-800";
    const Outcome got = lab({"import"}, document.dump());
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(tool("zv_checkproduct", {"8"}).out, "XR-800");
    // The port and the sim entry are those SetUp put in the document, read back through the tools:
    // the rest of the document was stored along with the record of router 8.
    EXPECT_EQ(tool("zv_remoteinfo", {"-p", "7"}).out, "2222");
    EXPECT_EQ(tool("zv_sim", {"7"}).out, "1111");
}

}  // namespace
}  // namespace zvtest

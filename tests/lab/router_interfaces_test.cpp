// A router's interfaces from its records and its links, as the network,
// the dashboard and zvlab all take them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "router_interfaces.hpp"

namespace zvtest {
namespace {

// The entries go by position: name, address, kind, and a fourth left unset. The type is passed as
// the record's key, which is where the number in the expected text comes from.
lab::InventoryItem record(int router, int type, lab::Entry name, lab::Entry address, lab::Entry kind = "ethernet") {
    return {.kind = lab::RecordKind::interface, .router = router, .key = type, .entries = {name, address, kind, std::nullopt}};
}

// Which side a router is on matters: the expected text marks an end as a or b by the order of the
// arguments here.
lab::Link link(int id, int a, std::string a_iface, int b, std::string b_iface) {
    return {.id = id, .a = a, .a_iface = std::move(a_iface), .b = b, .b_iface = std::move(b_iface)};
}

// "<name> <address> <kind> <type> [links <id><a|b>...]", "-" for none.
std::string shown(const lab::RouterInterface& made) {
    // An entry may be unset, which is shown as "-" so that the fields after it keep their places.
    const auto or_dash = [](const lab::Entry& entry) { return entry ? *entry : std::string("-"); };
    std::string text = or_dash(made.name) + " " + or_dash(made.address) + " " + or_dash(made.kind) + " " +
                       (made.type ? std::to_string(*made.type) : "-");
    if (!made.links.empty()) text += " links";
    // With link(3, 8, "eth4", 7, "eth5"), router 7 is on the second side, so its end is shown as
    // "3b"; the same link seen from router 8 would be "3a".
    for (const lab::LinkEnd& end : made.links) text += " " + std::to_string(end.link.id) + (end.side_b ? "b" : "a");
    return text;
}

// Each case asks for router 7 alone. Link ends are matched to records by interface name: a match
// adds the end to the record's interface, and a name without a record makes a new interface with
// no address, kind or type. Ends that share a name gather on one interface.
TEST(RouterInterfaces, FromItsRecordsAndItsLinks) {
    const struct {
        const char* name;
        // Items and links default to empty so that a case names only what it is about; the last
        // case expects no interfaces at all from what it gives.
        std::vector<lab::InventoryItem> items = {};
        std::vector<lab::Link> links = {};
        std::vector<std::string> interfaces;  // of router 7
    } cases[] = {
        {.name = "records alone, one with no address",
         .items = {record(7, 1, "eth1", "10.0.0.1/24"), record(7, 2, "eth2", std::nullopt)},
         .interfaces = {"eth1 10.0.0.1/24 ethernet 1", "eth2 - ethernet 2"}},
        {.name = "a link end on a record's interface is that interface's",
         .items = {record(7, 1, "eth1", "10.0.0.1/24")},
         .links = {link(3, 7, "eth1", 8, "eth4")},
         .interfaces = {"eth1 10.0.0.1/24 ethernet 1 links 3a"}},
        {.name = "a link end no record names is an interface of its own, after the records",
         .items = {record(7, 1, "eth1", "10.0.0.1/24")},
         .links = {link(3, 8, "eth4", 7, "eth5")},
         .interfaces = {"eth1 10.0.0.1/24 ethernet 1", "eth5 - - - links 3b"}},
        {.name = "two links on one name make one interface",
         .links = {link(3, 7, "eth5", 8, "eth1"), link(4, 9, "eth1", 7, "eth5")},
         .interfaces = {"eth5 - - - links 3a 4b"}},
        {.name = "a link from the router to itself gives both its ends",
         .links = {link(3, 7, "eth1", 7, "eth2")},
         .interfaces = {"eth1 - - - links 3a", "eth2 - - - links 3b"}},
        {.name = "of two records of one name, the link is the first's",
         .items = {record(7, 1, "eth1", "10.0.0.1/24"), record(7, 2, "eth1", "10.0.1.1/24")},
         .links = {link(3, 7, "eth1", 8, "eth1")},
         .interfaces = {"eth1 10.0.0.1/24 ethernet 1 links 3a", "eth1 10.0.1.1/24 ethernet 2"}},
        {.name = "a record with no name keeps its place and takes no link",
         .items = {record(7, 1, std::nullopt, "10.0.0.1/24", std::nullopt)},
         .links = {link(3, 7, "eth1", 8, "eth1")},
         .interfaces = {"- 10.0.0.1/24 - 1", "eth1 - - - links 3a"}},
        {.name = "other routers' records and links, and records of other kinds, are not its",
         .items = {record(8, 1, "eth1", "10.0.0.1/24"),
                   {.kind = lab::RecordKind::sim, .router = 7, .key = 1, .entries = {"eth9"}},
                   {.kind = lab::RecordKind::product, .router = 7, .key = 0, .entries = {"eth9"}}},
         .links = {link(3, 8, "eth1", 9, "eth1")},
         .interfaces = {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> got;
        // Passes the records and links of other routers too, so the selection for router 7 is the
        // function's work and not the test's.
        for (const lab::RouterInterface& made : lab::router_interfaces(7, c.items, c.links)) got.push_back(shown(made));
        // Compares vectors, so order counts: records in the order given, then the interfaces known
        // only from links. In the case with an unnamed record, that record stays first and "eth1"
        // follows it.
        EXPECT_EQ(got, c.interfaces);
    }
}

}  // namespace
}  // namespace zvtest

// A router's interfaces as its records and its links give them, for the
// network, the dashboard and zvlab alike.
#pragma once

#include <vector>

#include "store/store.hpp"

namespace lab {

// One end of a link, on one of a router's interfaces.
struct LinkEnd {
    Link link;
    bool side_b = false;  // the router is the link's b
};

struct RouterInterface {
    Entry name = {}, address = {}, kind = {};  // a link's own has a name alone
    std::optional<int> type = {};              // its record's type; none for a link's own
    std::vector<LinkEnd> links = {};           // the links on it, in the store's order
};

// Each of the router's interface records, in the store's order, then each
// interface a link end names that no record has, once. A link end on a
// record's interface is the first such record's.
std::vector<RouterInterface> router_interfaces(int router, const std::vector<InventoryItem>& items,
                                               const std::vector<Link>& links);

}  // namespace lab

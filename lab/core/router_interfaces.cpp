/*
 * Gathers one router's interfaces in two passes: first its interface records, then the ends of its
 * links, each joined by name to an interface already gathered or to a new one.
 */
#include "router_interfaces.hpp"

#include <algorithm>

namespace lab {

std::vector<RouterInterface> router_interfaces(int router, const std::vector<InventoryItem>& items,
                                               const std::vector<Link>& links) {
    std::vector<RouterInterface> all;
    for (const InventoryItem& item : items) {
        if (item.kind != RecordKind::interface || item.router != router) continue;
        // A record with fewer entries than asked for yields empty ones.
        const auto at = [&](std::size_t i) { return i < item.entries.size() ? item.entries[i] : Entry(); };
        all.push_back({.name = at(0), .address = at(1), .kind = at(2), .type = item.key});
    }
    // A link with both ends on this router is taken twice, once per side.
    for (const Link& link : links)
        for (const bool side_b : {false, true}) {
            if ((side_b ? link.b : link.a) != router) continue;
            const std::string& name = side_b ? link.b_iface : link.a_iface;
            auto on =
                std::find_if(all.begin(), all.end(), [&](const RouterInterface& made) { return made.name == name; });
            if (on == all.end()) on = all.insert(all.end(), {.name = name});
            on->links.push_back({link, side_b});
        }
    return all;
}

}  // namespace lab

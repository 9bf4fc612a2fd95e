// What the lab's network is made of, as the store and the routers' roots
// say: every text checked before it reaches the network's commands.
#include <algorithm>
#include <map>
#include <tuple>

#include "rootfs.hpp"
#include "service.hpp"

namespace lab {
namespace {

// The interfaces of a router's interface records, one without an address
// as a link's own; its mobile one is wwan0, made while its connection is
// up. zvlab stores no other; what an older lab stored that the router
// cannot take is left out.
void add_records(int router, const std::vector<InventoryItem>& items, net::Plan& plan) {
    for (const InventoryItem& item : items) {
        if (item.kind != "interface" || item.router != router || item.entries.size() < 3) continue;
        const auto& [name, address, kind] = std::tie(item.entries[0], item.entries[1], item.entries[2]);
        if (!name || (kind && *kind == "mobile") || !net::valid_name(*name) || item.key > net::kMaxRecordType) continue;
        if (!address)
            plan.interfaces.push_back({*name, "", item.key});
        else if (const auto checked = net::valid_address(*address, 24))
            plan.interfaces.push_back({*name, *checked, item.key});
    }
}

// The interfaces its links give it, where a link names no record's.
void add_link_ends(int router, const std::vector<Link>& links, net::Plan& plan) {
    for (const Link& link : links) {
        for (const bool side_b : {false, true}) {
            const int end = side_b ? link.b : link.a;
            const std::string& name = side_b ? link.b_iface : link.a_iface;
            const bool recorded = std::any_of(plan.interfaces.begin(), plan.interfaces.end(),
                                              [&](const net::Interface& made) { return made.name == name; });
            if (end == router && !recorded && net::valid_name(name))
                plan.interfaces.push_back({name, "", net::link_interface_type(link.id, side_b)});
        }
    }
}

}  // namespace

std::optional<net::Plan> Service::network_plan(int router) {
    net::Plan plan;
    std::vector<InventoryItem> items;
    std::vector<Link> links;
    {
        auto lease = store_->acquire();
        if (!lease) return std::nullopt;
        const auto entry = (*lease)->entry(router);
        if (!entry || !*entry) return std::nullopt;
        const auto checked = net::valid_address((*entry)->settings.address, 32);
        if (!checked) return std::nullopt;
        plan.address = *checked;
        auto inventory = (*lease)->inventory();
        auto all_links = (*lease)->links();
        if (!inventory || !all_links) return std::nullopt;
        items = std::move(*inventory);
        links = std::move(*all_links);
    }
    add_records(router, items, plan);
    add_link_ends(router, links, plan);
    // The mobile connection's address while it is up, which zvlab mobile
    // keeps in the root, out of the router's sight.
    const auto root = RootDir::open(lab_.router(router).path(), "router " + std::to_string(router), std::nullopt);
    const auto mobile = root ? root->read_file(kMobileState) : Result<std::string>(Failure{root.why()});
    if (mobile) {
        const std::string address = mobile->substr(0, mobile->find('\n'));
        if (const auto checked = net::valid_address(address, 32)) plan.mobile = *checked;
    }
    return plan;
}

std::vector<net::LinkPlan> Service::link_plans() {
    std::vector<Link> links;
    {
        auto lease = store_->acquire();
        if (!lease) return {};
        auto all = (*lease)->links();
        if (!all) return {};
        links = std::move(*all);
    }
    std::map<int, std::vector<net::Interface>> interfaces;
    const auto peer = [&](int router, const std::string& name) {
        if (!interfaces.contains(router)) {
            const auto plan = network_plan(router);
            interfaces[router] = plan ? plan->interfaces : std::vector<net::Interface>{};
        }
        for (const net::Interface& interface : interfaces[router])
            if (interface.name == name) return net::record_peer(router, interface.type);
        return std::string();
    };
    std::vector<net::LinkPlan> plans;
    for (const Link& link : links) {
        net::LinkPlan plan{link, peer(link.a, link.a_iface), peer(link.b, link.b_iface)};
        if (!plan.peer_a.empty() && !plan.peer_b.empty()) plans.push_back(std::move(plan));
    }
    return plans;
}

Reply Service::control_host() {
    const auto host = network_.host();
    return host ? done(std::to_string(*host)) : unanswered(host.why());
}

}  // namespace lab

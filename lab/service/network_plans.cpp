// What the lab's network is made of, as the store and the routers' roots
// say: every text checked before it reaches the network's commands.
#include <algorithm>
#include <map>

#include "rootfs.hpp"
#include "router_interfaces.hpp"
#include "service.hpp"

namespace lab {
namespace {

// The interfaces of a router's interface records, one without an address
// as a link's own; its mobile one is wwan0, made while its connection is
// up. zvlab stores no other; what an older lab stored that the router
// cannot take is left out. Then the interfaces its links give it, where a
// link names no record's the router takes.
void add_interfaces(int router, const std::vector<InventoryItem>& items, const std::vector<Link>& links,
                    net::Plan& plan) {
    const std::vector<RouterInterface> all = router_interfaces(router, items, links);
    for (const RouterInterface& made : all) {
        if (!made.type || !made.name || (made.kind && *made.kind == "mobile") || !net::valid_name(*made.name) ||
            *made.type > net::kMaxRecordType)
            continue;
        if (!made.address)
            plan.interfaces.push_back({*made.name, "", *made.type});
        else if (const auto checked = net::valid_address(*made.address, 24))
            plan.interfaces.push_back({*made.name, *checked, *made.type});
    }
    for (const RouterInterface& made : all) {
        if (made.links.empty() || !net::valid_name(*made.name)) continue;
        const bool taken = std::any_of(plan.interfaces.begin(), plan.interfaces.end(),
                                       [&](const net::Interface& kept) { return kept.name == *made.name; });
        const LinkEnd& end = made.links.front();
        if (!taken) plan.interfaces.push_back({*made.name, "", net::link_interface_type(end.link.id, end.side_b)});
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
    add_interfaces(router, items, links, plan);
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

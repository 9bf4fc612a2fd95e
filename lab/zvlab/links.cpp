// Links between the simulated routers' interfaces, kept in the store and
// made by the lab service in the control host.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "checks.hpp"
#include "network.hpp"
#include "router_interfaces.hpp"
#include "store/link_json.hpp"
#include "table.hpp"
#include "zvlab.hpp"

namespace zvlab {
namespace {

using Json = nlohmann::ordered_json;

using check::kMostDelay, check::kMostRate;

// One side of a link as the command line names it. Router 0 stands for an id that was refused, so
// an End that parse_end returns has a nonzero router.
struct End {
    int router = 0;
    std::string iface;  // empty: the link's own, named when it is added
};

std::optional<End> parse_end(const std::string& text) {
    const std::size_t colon = text.find(':');
    End end{router_id(text.substr(0, colon)), colon == std::string::npos ? "" : text.substr(colon + 1)};
    if (!end.router) return std::nullopt;
    if (colon == std::string::npos) return end;
    if (const check::Why wrong = check::link_end(end.iface)) return usage(*wrong), std::nullopt;
    return end;
}

// The options of add and set, over what the link had.
bool parse_options(const Args& args, std::size_t first, lab::Link& link) {
    for (std::size_t i = first; i < args.size(); i += 2) {
        const std::string& option = args[i];
        const std::string value = i + 1 < args.size() ? args[i + 1] : "";
        lab::Result<long long> parsed = lab::Failure{};
        if (option == "--delay" || option == "--jitter" || option == "--rate")
            parsed = check::whole(value, 0, option == "--rate" ? kMostRate : kMostDelay);
        else if (option == "--loss")
            parsed = check::loss(value);
        else
            return usage("not an option of link: " + option), false;
        if (!parsed) return usage(option + ": " + parsed.why()), false;
        (option == "--delay"    ? link.delay_ms
         : option == "--jitter" ? link.jitter_ms
         : option == "--rate"   ? link.rate_kbit
                                : link.loss_ppm) = static_cast<int>(*parsed);
    }
    return true;
}

// A link has no direction for the user: one stored as 1:eth1 and 2:eth4 is found by "1 2" and by
// "2:eth4 1". An end without an interface name matches whichever one its router has in the link,
// so several links may match.
bool joins(const lab::Link& link, const End& one, const End& other) {
    const auto at = [](int router, const std::string& iface, const End& end) {
        return router == end.router && (end.iface.empty() || iface == end.iface);
    };
    return (at(link.a, link.a_iface, one) && at(link.b, link.b_iface, other)) ||
           (at(link.a, link.a_iface, other) && at(link.b, link.b_iface, one));
}

// Looks at both ends, since a router may be stored as either. A link that is down still occupies
// its interfaces.
bool uses(const std::vector<lab::Link>& links, int router, const std::string& iface) {
    for (const lab::Link& link : links)
        if ((link.a == router && link.a_iface == iface) || (link.b == router && link.b_iface == iface)) return true;
    return false;
}

// A link's own interface: the first ethN that no record and no link of the
// router has.
std::string free_name(const std::vector<lab::InventoryItem>& items, const std::vector<lab::Link>& links, int router,
                      const std::string& not_this) {
    const std::vector<lab::RouterInterface> made = lab::router_interfaces(router, items, links);
    for (int n = 1;; ++n) {
        const std::string name = "eth" + std::to_string(n);
        const bool taken =
            name == not_this ||
            std::any_of(made.begin(), made.end(), [&](const lab::RouterInterface& one) { return one.name == name; });
        if (!taken) return name;
    }
}

// Tells the service; both routers' interfaces are made again.
int changed(const lab::Link& link) {
    // Called after the store has the change, so a failure here leaves the link stored as changed.
    // If the first router's call fails, the second is not made; a link within one router needs
    // just one.
    if (const int status = network_changed(link.a); status != 0) return status;
    return link.b == link.a ? 0 : network_changed(link.b);
}

int add_link(lab::Store& store, const Args& args, End a, End b) {
    lab::Link link;
    if (!parse_options(args, 3, link)) return 1;
    const auto found = store.links();
    if (!found) return fail(found.status());
    const auto items = store.inventory();
    if (!items) return fail(items.status());
    const std::vector<lab::Link>& links = *found;
    if (a.iface.empty()) a.iface = free_name(*items, links, a.router, "");
    if (b.iface.empty()) b.iface = free_name(*items, links, b.router, "");
    for (const End& end : {a, b})
        if (uses(links, end.router, end.iface)) return fail(lab::on_a_link_already(end.router, end.iface));
    link.a = a.router, link.a_iface = a.iface, link.b = b.router, link.b_iface = b.iface;
    const auto added = store.add_link(link);
    if (!added) return fail(added.status());
    if (!*added) return fail("the link could not be added");
    return changed(link);
}

}  // namespace

int link(const Args& args) {
    const char* usage_text = "link add|set|down|up|remove <a>[:<iface>] <b>[:<iface>] [options] | link list [--json]";
    if (args.empty()) return usage(usage_text);
    if (args[0] == "list") return list_links(args);
    if (args.size() < 3) return usage(usage_text);
    const auto a = parse_end(args[1]);
    const auto b = a ? parse_end(args[2]) : std::nullopt;
    if (!a || !b) return 1;
    const std::string& verb = args[0];
    if (verb != "add" && verb != "set" && verb != "down" && verb != "up" && verb != "remove") return usage(usage_text);
    if (verb != "add" && verb != "set" && args.size() > 3) return usage(usage_text);
    if (verb == "add")
        if (const check::Why wrong = check::ends(a->router, a->iface, b->router, b->iface)) return usage(*wrong);
    auto store = open_store_locked();
    if (!store) return 2;
    for (const End& end : {*a, *b}) {
        const auto entry = store->entry(end.router);
        if (!entry) return fail(entry.status());
        if (!*entry) return fail("no router " + std::to_string(end.router) + " in the lab");
        // A real router is on no network of the lab's; a link to one that
        // an older lab kept can still be removed.
        if ((*entry)->kind == lab::RouterKind::ssh && verb != "remove")
            return fail(real_router(end.router, "link " + verb));
    }
    if (verb == "add") return add_link(*store, args, *a, *b);
    const auto links = store->links();
    if (!links) return fail(links.status());
    std::vector<lab::Link> found;
    for (const lab::Link& link : *links)
        if (joins(link, *a, *b)) found.push_back(link);
    if (found.empty()) return fail("no link between " + args[1] + " and " + args[2]);
    if (found.size() > 1)
        return usage("more than one link between " + args[1] + " and " + args[2] + ": name the interfaces");
    lab::Link link = found[0];
    lab::Result<bool> stored = false;
    if (verb == "remove") {
        stored = store->remove_link(link.id);
    } else {
        if (verb == "set" && !parse_options(args, 3, link)) return 1;
        if (verb != "set") link.up = verb == "up";
        stored = store->change_link(link);
    }
    if (!stored) return fail(stored.status());
    if (!*stored) return fail("the link could not be changed");
    return changed(link);
}

// The reverse of loss(): 5000 gives "0.5" and 120625 gives "12.0625". %g drops trailing zeros, and
// its six significant digits are enough for each value up to 1000000.
std::string percent(int ppm) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", ppm / 10000.0);
    return text;
}

nlohmann::ordered_json links_json(const std::vector<lab::Link>& links) {
    // Made an array at once: a default Json value is null, and a lab without links would print
    // null instead of [].
    Json all = Json::array();
    for (const lab::Link& link : links) all.push_back(lab::link_json(link));
    return all;
}

int list_links(const Args& args) {
    const bool json = args.size() == 2 && args[1] == "--json";
    if (args.size() > 2 || (args.size() == 2 && !json)) return usage("link list [--json]");
    auto store = open_store();
    if (!store) return 2;
    const auto found = store->links();
    if (!found) return fail(found.status());
    const std::vector<lab::Link>& links = *found;
    if (json) {
        std::cout << json_for_output(STDOUT_FILENO, links_json(links)) << std::flush;
        return std::cout ? 0 : fail("cannot write the list");
    }
    // The names come from the store, which another control host may share.
    std::string lines;
    for (const lab::Link& link : links)
        lines += std::to_string(link.a) + ":" + link.a_iface + " " + std::to_string(link.b) + ":" + link.b_iface + " " +
                 (link.up ? "up" : "down") + ", delay " + std::to_string(link.delay_ms) + " ms, jitter " +
                 std::to_string(link.jitter_ms) + " ms, loss " + percent(link.loss_ppm) + " %, rate " +
                 (link.rate_kbit ? std::to_string(link.rate_kbit) + " kbit/s" : "unlimited") + "\n";
    std::cout << for_output(STDOUT_FILENO, lines) << std::flush;
    return std::cout ? 0 : fail("cannot write the list");
}

}  // namespace zvlab

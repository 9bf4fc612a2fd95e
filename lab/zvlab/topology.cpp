// The lab's topology as one JSON document: its simulated and replayed routers, their
// interface records and the links between them. Applying a document adds
// what the lab lacks of it and names what differs, all in one transaction,
// so that export, remove and apply give the same lab, and apply again
// changes nothing.
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>

#include "checks.hpp"
#include "disk.hpp"
#include "table.hpp"
#include "zvlab.hpp"

namespace zvlab {
namespace {

using Json = nlohmann::ordered_json;

// Why the document cannot be applied, naming the field: thrown while it is read.
struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Router {
    int id;
    std::string address;  // none for a replayed router: its recording's
    std::optional<lab::Replay> replay{};
};
struct Interface {
    int router, type;
    lab::Record entries;
};
struct Document {
    std::string path;  // as given, naming it in every error
    std::vector<Router> routers;
    std::vector<Interface> interfaces;
    std::vector<lab::Link> links;
};

// A field of the document, named as a path in it: links[3].delay_ms.
struct Field {
    const nlohmann::json& value;
    std::string name;

    Field at(const std::string& key) const {
        const std::string named = name.empty() ? key : name + "." + key;
        if (!value.is_object()) throw Refused(name + ": not an object");
        if (!value.contains(key)) throw Refused(named + ": missing");
        return {value.at(key), named};
    }
    Field at(std::size_t i) const { return {value.at(i), name + "[" + std::to_string(i) + "]"}; }
    std::size_t size() const {
        if (!value.is_array()) throw Refused(name + ": not an array");
        return value.size();
    }
    int whole(long long low, long long high) const {
        const auto number = check::whole(value, low, high);
        if (!number) throw Refused(name + ": " + number.why());
        return static_cast<int>(*number);
    }
    std::string text() const {
        if (!value.is_string()) throw Refused(name + ": " + value.dump() + " is not a string");
        return value.get<std::string>();
    }
    void refuse(const check::Why& wrong) const {
        if (wrong) throw Refused(name + ": " + *wrong);
    }
};

bool flag(const Field& field) {
    if (!field.value.is_boolean()) throw Refused(field.name + ": " + field.value.dump() + " is neither true nor false");
    return field.value.get<bool>();
}

Router router_from(const Field& field) {
    const int id = field.at("id").whole(1, check::kMostRouter);
    // A replayed router: its recording, and how it answers from it.
    if (field.value.is_object() && field.value.contains("replay")) {
        const Field replay = field.at("replay");
        return {
            id, "",
            lab::Replay{absolute(replay.at("file").text()), flag(replay.at("cycle")), flag(replay.at("miss_fails"))}};
    }
    Router router{id, field.at("address").text()};
    field.at("address").refuse(lab::address_refused(router.address, false));
    return router;
}

Interface interface_from(const Field& field) {
    Interface record{field.at("router").whole(1, check::kMostRouter), field.at("type").whole(1, 2147483647), {}};
    const Field entries = field.at("entries");
    if (entries.size() > lab::kInterfaceEntries)
        throw Refused(entries.name + ": more than " + std::to_string(lab::kInterfaceEntries) + " entries");
    for (std::size_t i = 0; i < entries.size(); ++i)
        record.entries.push_back(entries.value[i].is_null() ? lab::Entry{} : lab::Entry{entries.at(i).text()});
    record.entries.resize(lab::kInterfaceEntries);  // as the store keeps a record
    if (const auto wrong = check::interface_record(record.type, record.entries))
        (wrong->entry == check::kType ? field.at("type") : entries.at(wrong->entry)).refuse(wrong->why);
    return record;
}

lab::Link link_from(const Field& field) {
    lab::Link link;
    link.a = field.at("a").whole(1, check::kMostRouter);
    link.a_iface = field.at("a_interface").text();
    field.at("a_interface").refuse(check::link_end(link.a_iface));
    link.b = field.at("b").whole(1, check::kMostRouter);
    link.b_iface = field.at("b_interface").text();
    field.at("b_interface").refuse(check::link_end(link.b_iface));
    field.refuse(check::ends(link.a, link.a_iface, link.b, link.b_iface));
    link.delay_ms = field.at("delay_ms").whole(0, check::kMostDelay);
    link.jitter_ms = field.at("jitter_ms").whole(0, check::kMostDelay);
    const auto loss = check::loss(field.at("loss_percent").value);
    if (!loss) throw Refused(field.name + ".loss_percent: " + loss.why());
    link.loss_ppm = static_cast<int>(*loss);
    link.rate_kbit = field.at("rate_kbit").whole(0, check::kMostRate);
    link.up = flag(field.at("up"));
    return link;
}

std::string end_name(int router, const std::string& iface) { return std::to_string(router) + ":" + iface; }
std::string link_name(const lab::Link& link) {
    return end_name(link.a, link.a_iface) + " " + end_name(link.b, link.b_iface);
}

// Nothing in the document twice: a router, a record, an interface on two links.
void refuse_twice(const Document& doc) {
    std::set<int> routers;
    for (std::size_t i = 0; i < doc.routers.size(); ++i)
        if (!routers.insert(doc.routers[i].id).second)
            throw Refused("routers[" + std::to_string(i) + "].id: router " + std::to_string(doc.routers[i].id) +
                          " is in the document twice");
    std::set<std::pair<int, int>> records;
    for (std::size_t i = 0; i < doc.interfaces.size(); ++i)
        if (!records.emplace(doc.interfaces[i].router, doc.interfaces[i].type).second)
            throw Refused("interfaces[" + std::to_string(i) + "]: the record of router " +
                          std::to_string(doc.interfaces[i].router) + " of type " +
                          std::to_string(doc.interfaces[i].type) + " is in the document twice");
    std::set<std::string> ends;
    for (std::size_t i = 0; i < doc.links.size(); ++i)
        for (const std::string& end :
             {end_name(doc.links[i].a, doc.links[i].a_iface), end_name(doc.links[i].b, doc.links[i].b_iface)})
            if (!ends.insert(end).second)
                throw Refused("links[" + std::to_string(i) + "]: " + end + " is on another link of the document");
}

// The document read and checked whole, its path naming every error.
lab::Result<Document> read_document(const std::string& path) {
    std::ifstream in(path);
    if (!in) return lab::Failure{"cannot read " + path};
    const nlohmann::json json = nlohmann::json::parse(in, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return lab::Failure{path + " is not a topology document"};
    try {
        const Field top{json, ""};
        Document doc;
        doc.path = path;
        const auto each = [&](const char* key, auto read, auto& into) {
            const Field all = top.at(key);
            for (std::size_t i = 0; i < all.size(); ++i) into.push_back(read(all.at(i)));
        };
        each("routers", router_from, doc.routers);
        each("interfaces", interface_from, doc.interfaces);
        each("links", link_from, doc.links);
        refuse_twice(doc);
        return doc;
    } catch (const Refused& refused) {
        return lab::Failure{path + ": " + refused.what()};
    }
}

// What applying the document does to the lab, worked out against the store.
struct Plan {
    std::vector<Router> new_routers;
    std::map<int, lab::Settings> made;     // the new routers' settings, their roots made with them
    std::vector<std::string> differences;  // what the lab has otherwise
    std::set<int> touched;                 // routers whose interfaces change
};

std::string shown(const lab::Record& record) {
    std::string text = "[";
    for (const lab::Entry& entry : record) text += (text.size() > 1 ? ", " : "") + (entry ? *entry : "null");
    return text + "]";
}

// How the lab's link differs from the document's, a setting at a time.
std::vector<std::string> link_differences(const lab::Link& doc, const lab::Link& lab) {
    const std::string named = "link " + link_name(doc) + " in the document has ";
    std::vector<std::string> said;
    const auto compare = [&](const char* setting, int in_doc, int in_lab, const char* unit) {
        if (in_doc != in_lab)
            said.push_back(named + setting + " " + std::to_string(in_doc) + unit + ", the lab has " +
                           std::to_string(in_lab) + unit);
    };
    if (doc.up != lab.up)
        said.push_back("link " + link_name(doc) + " is " + (doc.up ? "up" : "down") + " in the document, " +
                       (lab.up ? "up" : "down") + " in the lab");
    compare("delay", doc.delay_ms, lab.delay_ms, " ms");
    compare("jitter", doc.jitter_ms, lab.jitter_ms, " ms");
    if (doc.loss_ppm != lab.loss_ppm)
        said.push_back(named + "loss " + percent(doc.loss_ppm) + " %, the lab has " + percent(lab.loss_ppm) + " %");
    compare("rate", doc.rate_kbit, lab.rate_kbit, " kbit/s");
    return said;
}

bool at_end(const lab::Link& link, int router, const std::string& iface) {
    return (link.a == router && link.a_iface == iface) || (link.b == router && link.b_iface == iface);
}

// The document stored, or with `replace` false only what is missing;
// differences are noted in the plan, and with `replace` stored too.
lab::Status store_document(lab::Store& store, const Document& doc, bool replace, Plan& plan) {
    std::set<int> routers;
    for (const Router& router : doc.routers) {
        routers.insert(router.id);
        const auto entry = store.entry(router.id);
        if (!entry) return entry.status();
        const std::string id = std::to_string(router.id);
        if (!*entry) {
            plan.new_routers.push_back(router);
        } else if (router.replay || (*entry)->kind == lab::RouterKind::replay) {
            // Not replaced: a replayed router is its recording's.
            if (router.replay && (*entry)->kind == lab::RouterKind::replay && (*entry)->replay == *router.replay)
                continue;
            const std::string in_doc = router.replay ? "replays " + router.replay->file : "is simulated";
            const std::string in_lab = (*entry)->kind == lab::RouterKind::replay
                                           ? "replays " + (*entry)->replay.file
                                           : std::string("is ") + lab::kind_shown((*entry)->kind);
            if (replace) return lab::Failure{"router " + id + " " + in_lab + " in the lab: remove it first"};
            plan.differences.push_back("router " + id + " " + in_doc + " in the document, " + in_lab + " in the lab");
        } else if ((*entry)->kind != lab::RouterKind::simulated) {
            // Not replaced: a real router's settings are its own.
            if (replace) return lab::Failure{"router " + id + " is a real router in the lab: remove it first"};
            plan.differences.push_back("router " + id + " in the document is simulated, the lab has a real one");
        } else if (const std::string& has = (*entry)->settings.address; has != router.address) {
            plan.differences.push_back("router " + id + " in the document has address " + router.address +
                                       ", the lab has " + has);
            if (replace)
                if (const auto set = store.set(router.id, lab::Setting::address, router.address); !set)
                    return set.status();
        }
    }
    for (const Router& router : plan.new_routers) {
        if (router.replay) {
            const auto recording = lab::read_recording(router.replay->file);
            if (!recording) return recording.status();
            if (lab::Status added = store_replayed(store, router.id, *router.replay, *recording, std::nullopt); !added)
                return added;
            continue;
        }
        lab::Settings& settings = plan.made[router.id];
        if (settings.address.empty()) settings = new_router_settings(router.id), settings.address = router.address;
        if (lab::Status added = store.add_router(router.id, lab::RouterKind::simulated, settings, lab::this_host());
            !added)
            return added;
    }
    const auto known = [&](int router, const std::string& field) -> lab::Status {
        if (routers.contains(router)) return {};
        const auto entry = store.entry(router);
        if (!entry) return entry.status();
        if (!*entry)
            return lab::Failure{doc.path + ": " + field + ": router " + std::to_string(router) +
                                " is neither in the document nor in the lab"};
        routers.insert(router);
        return {};
    };
    for (std::size_t i = 0; i < doc.interfaces.size(); ++i) {
        const Interface& record = doc.interfaces[i];
        if (lab::Status there = known(record.router, "interfaces[" + std::to_string(i) + "].router"); !there)
            return there;
        const auto has = store.interface(record.router, record.type);
        if (!has) return has.status();
        if (*has && **has == record.entries) continue;
        if (*has)
            plan.differences.push_back("the interface record of router " + std::to_string(record.router) + " of type " +
                                       std::to_string(record.type) + " in the document has " + shown(record.entries) +
                                       ", the lab has " + shown(**has));
        if (*has && !replace) continue;
        const auto put = store.put_interface(record.router, record.type, record.entries);
        if (!put) return put.status();
        plan.touched.insert(record.router);
    }
    if (const lab::Status once = interface_names_once(store, plan.touched); !once)
        return lab::Failure{doc.path + ": interfaces: " + once.why()};
    for (std::size_t i = 0; i < doc.links.size(); ++i) {
        lab::Link link = doc.links[i];
        const std::string field = "links[" + std::to_string(i) + "]";
        if (lab::Status there = known(link.a, field + ".a"); !there) return there;
        if (lab::Status there = known(link.b, field + ".b"); !there) return there;
        const auto links = store.links();
        if (!links) return links.status();
        std::optional<lab::Link> joined;    // the lab's between the same two interfaces
        std::vector<lab::Link> in_the_way;  // the lab's at either of them, to another
        for (const lab::Link& has : *links) {
            const bool at_a = at_end(has, link.a, link.a_iface), at_b = at_end(has, link.b, link.b_iface);
            if (at_a && at_b)
                joined = has;
            else if (at_a || at_b)
                in_the_way.push_back(has);
        }
        const std::vector<std::string> differ = joined ? link_differences(link, *joined) : std::vector<std::string>{};
        if (joined && differ.empty()) continue;
        plan.differences.insert(plan.differences.end(), differ.begin(), differ.end());
        for (const lab::Link& has : in_the_way)
            plan.differences.push_back("the document links " + link_name(link) + ", the lab has " + link_name(has) +
                                       " instead");
        if (!replace && (joined || !in_the_way.empty())) continue;
        for (const lab::Link& has : in_the_way) {
            if (const auto removed = store.remove_link(has.id); !removed) return removed.status();
            plan.touched.insert({has.a, has.b});
        }
        if (joined) link.id = joined->id;
        const auto stored = joined ? store.change_link(link) : store.add_link(link);
        if (!stored) return stored.status();
        if (!*stored)
            return lab::Failure{doc.path + ": " + field + ": the link " + link_name(link) + " could not be stored"};
        plan.touched.insert({link.a, link.b});
    }
    return {};
}

// The document checked whole, then stored in one transaction: applied
// again it changes nothing, and a killed apply leaves the lab as it was
// (the new routers' roots, marked, go with the next zvlab).
int apply(const std::string& path, bool replace) {
    const auto doc = read_document(path);
    if (!doc) return fail(doc.status());
    auto store = open_store_locked();
    if (!store) return 2;
    // Tried first, and undone: what is new and what differs. Under the lab's
    // lock no other zvlab of this host changes the lab meanwhile.
    constexpr char kTried[] = "the document tried";
    Plan plan;
    const lab::Status tried = store->transaction([&](lab::Store& in) {
        const lab::Status done = store_document(in, *doc, false, plan);
        return done ? lab::Status(lab::Failure{kTried}) : done;
    });
    if (tried.why() != kTried) return fail(tried);
    if (!plan.differences.empty() && !replace) {
        for (const std::string& difference : plan.differences) fail(difference);
        return fail("the lab differs from " + path + ": nothing changed (--replace takes the document's)");
    }
    // The new routers' roots, each marked as an add's until the store has
    // its router: a kill before the store's commit leaves them to be cleared.
    std::vector<std::string> marks;
    const auto unmark = [&] {
        for (const std::string& mark : marks) unlink(mark.c_str());
    };
    const auto undo = [&] {
        for (const auto& [router, settings] : plan.made) lab::remove_router_root(router_root(router).path());
        unmark();
    };
    for (const auto& [router, settings] : plan.made) {
        lab::remove_router_root(router_root(router).path());  // left by a killed add
        const auto mark = place_root(router, settings);
        if (!mark) return undo(), fail(mark.status());
        marks.push_back(*mark);
    }
    const std::map<int, lab::Settings> made = plan.made;
    const std::size_t new_routers = plan.new_routers.size();
    plan = {};
    plan.made = made;
    const lab::Status stored = store->transaction([&](lab::Store& in) {
        if (lab::Status done = store_document(in, *doc, replace, plan); !done) return done;
        return plan.new_routers.size() == new_routers
                   ? lab::Status()
                   : lab::Failure{"the lab changed meanwhile: apply " + path + " again"};
    });
    if (!stored) return undo(), fail(stored);
    unmark();
    for (const Router& router : plan.new_routers)
        if (router.replay)
            std::cout << "router " << router.id << " replays " << for_output(STDOUT_FILENO, router.replay->file)
                      << "\n";
        else
            std::cout << "router " << router.id << " at " << router.address << ", root "
                      << router_root(router.id).path() << "\n";
    for (const std::string& difference : plan.differences) std::cout << "replaced: " << difference << "\n";
    for (const int router : plan.touched)
        if (const int status = network_changed(router); status != 0) return status;
    return 0;
}

int export_topology() {
    auto store = open_store();
    if (!store) return 2;
    const auto routers = store->routers();
    if (!routers) return fail(routers.status());
    const auto inventory = store->inventory();
    if (!inventory) return fail(inventory.status());
    const auto links = store->links();
    if (!links) return fail(links.status());
    Json doc;
    Json& all = doc["routers"] = Json::array();
    for (const lab::RouterEntry& router : *routers)
        if (router.kind == lab::RouterKind::simulated)
            all.push_back({{"id", router.id}, {"address", router.settings.address}});
        else if (router.kind == lab::RouterKind::replay)
            all.push_back({{"id", router.id}, {"replay", replay_json(router)}});
    Json& records = doc["interfaces"] = Json::array();
    for (const lab::InventoryItem& item : *inventory) {
        if (item.kind != lab::RecordKind::interface) continue;
        Json entries = Json::array();
        for (const lab::Entry& entry : item.entries) entries.push_back(entry ? Json(*entry) : Json(nullptr));
        records.push_back({{"router", item.router}, {"type", item.key}, {"entries", entries}});
    }
    doc["links"] = links_json(*links);
    std::cout << json_for_output(STDOUT_FILENO, doc) << std::flush;
    return std::cout ? 0 : fail("cannot write the topology");
}

}  // namespace

int topology(const Args& args) {
    if (args.size() == 1 && args[0] == "export") return export_topology();
    if (args.size() == 2 && args[0] == "apply") return apply(args[1], false);
    if (args.size() == 3 && args[0] == "apply" && args[1] == "--replace") return apply(args[2], true);
    return usage("topology apply [--replace] <file> | topology export");
}

}  // namespace zvlab

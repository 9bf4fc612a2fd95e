// The lab's contents as a whole: listed for people and scripts, and
// exported as one JSON document.
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "zvlab.hpp"

namespace zvlab {
namespace {

using Json = nlohmann::ordered_json;

// The service's status answer: "pid <pid>, up <seconds> s", then a line
// "router <id>: <state>" for each router it has met.
struct ServiceState {
    long pid = 0, uptime = 0;
    std::map<int, std::string> routers;  // id → its state in one word
};

// A router's state as one word: a simulated router's first, and for a
// real one ("real, " and what its sessions are) whether it has one.
std::string state_word(const std::string& said) {
    if (said.rfind("real, ", 0) != 0) return said.substr(0, said.find(' '));
    if (said.rfind("real, no session", 0) == 0) return "down";
    return said.rfind("real, connecting", 0) == 0 ? "connecting" : "connected";
}

std::optional<ServiceState> service_state() {
    std::string answer;
    if (!ask_service(zv_lab_status, 0, 0, answer, false)) return std::nullopt;
    ServiceState state;
    std::size_t at = 0;
    for (std::size_t end; (end = answer.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = answer.substr(at, end - at);
        int router = 0, words = 0;
        if (std::sscanf(line.c_str(), "pid %ld, up %ld s", &state.pid, &state.uptime) == 2) continue;
        if (std::sscanf(line.c_str(), "router %d: %n", &router, &words) == 1 && words > 0) {
            const std::string said = line.substr(static_cast<std::size_t>(words));
            state.routers[router] = state_word(said);
        }
    }
    return state;
}

// A router's kind as list --json and export say it.
const char* router_kind(const lab::RouterEntry& entry) {
    return entry.kind == lab::RouterKind::ssh ? "real" : "simulated";
}

// The records as list --json and export show them: by kind, then router.
nlohmann::ordered_json records_json(const std::vector<lab::InventoryItem>& inventory) {
    Json records = {{"sim", Json::array()}, {"interface", Json::array()}, {"product", Json::array()}};
    const auto text = [](const lab::Entry& entry) { return entry ? Json(*entry) : Json(nullptr); };
    for (const lab::InventoryItem& item : inventory) {
        if (item.kind == "product") {
            records["product"].push_back({{"router", item.router}, {"product", text(item.entries.at(0))}});
            continue;
        }
        Json entries = Json::array();
        for (const lab::Entry& entry : item.entries) entries.push_back(text(entry));
        records[item.kind].push_back(
            {{"router", item.router}, {item.kind == "sim" ? "position" : "type", item.key}, {"entries", entries}});
    }
    return records;
}

// The store, every router of the lab and every record; or nothing when
// the store cannot give them, which is said.
struct Contents {
    std::unique_ptr<lab::Store> store;
    std::vector<lab::RouterEntry> routers;
    std::vector<lab::InventoryItem> inventory;
};
std::optional<Contents> read_contents() {
    auto store = open_store();
    if (!store) return std::nullopt;
    auto routers = store->routers();
    if (!routers) return fail(routers.status()), std::nullopt;
    auto inventory = store->inventory();
    if (!inventory) return fail(inventory.status()), std::nullopt;
    return Contents{std::move(store), std::move(*routers), std::move(*inventory)};
}

// The whole lab as one JSON document; a text that is not UTF-8 has its
// stray bytes replaced, as JSON holds no other.
int list_json() {
    const auto contents = read_contents();
    if (!contents) return 2;
    const auto& all = contents->routers;
    const auto& inventory = contents->inventory;
    const auto service = service_state();
    Json lab_doc;
    lab_doc["lab"] = layout().dir();
    lab_doc["service"] = service ? Json{{"running", true}, {"pid", service->pid}, {"uptime_seconds", service->uptime}}
                                 : Json{{"running", false}};
    Json& routers = lab_doc["routers"] = Json::array();
    for (const lab::RouterEntry& entry : all) {
        const int router = entry.id;
        const lab::Settings& settings = entry.settings;
        Json state = nullptr;  // unknown while no service runs
        if (service) {
            const auto found = service->routers.find(router);
            state = found == service->routers.end() ? "down" : found->second;
        }
        routers.push_back({{"id", router},
                           {"kind", router_kind(entry)},
                           {"address", settings.address},
                           {"port", settings.port},
                           {"user", settings.user},
                           {"password_set", !settings.pass.empty()},
                           {"protocol", settings.protocol},
                           {"root", router_root(router).exists() ? Json(router_root(router).path()) : Json(nullptr)},
                           {"state", state}});
    }
    lab_doc["records"] = records_json(inventory);
    std::cout << lab_doc.dump(2, ' ', false, Json::error_handler_t::replace) << "\n" << std::flush;
    return std::cout ? 0 : fail("cannot write the list");
}

int list_ids() {
    auto store = open_store();
    if (!store) return 2;
    const auto all = store->routers();
    if (!all) return fail(all.status());
    for (const lab::RouterEntry& entry : *all) std::cout << entry.id << "\n";
    std::cout << std::flush;
    return std::cout ? 0 : fail("cannot write the list");
}

}  // namespace

int list(const Args& args) {
    if (args.size() == 1 && args[0] == "--ids") return list_ids();
    if (args.size() == 1 && args[0] == "--json") return list_json();
    if (!args.empty()) return usage("list [--ids | --json]");

    const auto contents = read_contents();
    if (!contents) return 2;
    const lab::Store& store = *contents->store;
    const auto& routers = contents->routers;
    const auto& inventory = contents->inventory;
    for (const lab::RouterEntry& entry : routers) {
        const int router = entry.id;
        const lab::Settings& settings = entry.settings;
        std::cout << "router " << router << ": address " << settings.address << ", port " << settings.port << ", user "
                  << settings.user << ", password " << (settings.pass.empty() ? "unset" : "set") << ", protocol "
                  << settings.protocol;
        if (entry.kind == lab::RouterKind::ssh)
            std::cout << ", real (over SSH)\n";
        else if (const auto host = store.simulated_elsewhere(entry))
            std::cout << ", simulated on " << *host << "\n";
        else
            std::cout << ", simulated, root " << (router_root(router).exists() ? router_root(router).path() : "none")
                      << "\n";
    }
    for (const lab::InventoryItem& item : inventory) {
        std::cout << item.kind << " " << item.router;
        if (item.kind != "product") std::cout << " " << item.key;
        std::cout << ":";
        for (const lab::Entry& entry : item.entries) std::cout << " " << (entry ? "\"" + *entry + "\"" : "\\N");
        std::cout << "\n";
    }
    std::string states;
    if (ask_service(zv_lab_status, 0, 0, states, false)) std::cout << "lab service " << states;
    return 0;
}

// The store as one JSON document: every router with its settings, its
// defaults and where it is simulated, and every record. Passwords only
// when asked for; a document without them restores none.
int export_store(const Args& args) {
    const bool passwords = args.size() == 1 && args[0] == "--passwords";
    if (!args.empty() && !passwords) return usage("export [--passwords]");
    const auto contents = read_contents();
    if (!contents) return 2;
    lab::Store* store = contents->store.get();
    const auto& all = contents->routers;
    const auto& inventory = contents->inventory;
    const auto settings_json = [&](lab::Settings settings) {
        Json json;
        for (lab::Setting setting : lab::kSettings)
            if (setting != lab::Setting::pass || passwords)
                json[setting == lab::Setting::pass ? "password" : lab::setting_name(setting)] = settings[setting];
        return json;
    };
    Json doc;
    doc["schema_version"] = lab::schema_version();
    Json& routers = doc["routers"] = Json::array();
    for (const lab::RouterEntry& router : all) {
        const auto defaults = store->defaults(router.id);
        if (!defaults) return fail(defaults.status());
        Json entry{{"id", router.id}, {"kind", router_kind(router)}, {"host", router.host}};
        entry.update(settings_json(router.settings));
        entry["defaults"] = settings_json(defaults->value_or(router.settings));
        routers.push_back(entry);
    }
    doc["records"] = records_json(inventory);
    std::cout << doc.dump(2, ' ', false, Json::error_handler_t::replace) << "\n" << std::flush;
    return std::cout ? 0 : fail("cannot write the export");
}

}  // namespace zvlab

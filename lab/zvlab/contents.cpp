// The lab's contents as a whole: listed for people and scripts, and
// exported as one JSON document.
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "router_state.hpp"
#include "table.hpp"
#include "zvlab.hpp"

namespace zvlab {
namespace {

using Json = nlohmann::ordered_json;

// The service's status, or nothing when none runs (none is started).
std::optional<lab::ServiceStatus> service_state() {
    std::string why;
    return ask_status(why, false);
}

// A router's kind as list --json and export say it.
const char* router_kind(const lab::RouterEntry& entry) { return lab::kind_shown(entry.kind); }

// The records as list --json and export show them: by kind, then router.
nlohmann::ordered_json records_json(const std::vector<lab::InventoryItem>& inventory) {
    Json records;
    for (const lab::RecordKind kind : lab::kRecordKinds) records[lab::record_kind_name(kind)] = Json::array();
    const auto text = [](const lab::Entry& entry) { return entry ? Json(*entry) : Json(nullptr); };
    for (const lab::InventoryItem& item : inventory) {
        if (item.kind == lab::RecordKind::product) {
            records[lab::record_kind_name(item.kind)].push_back(
                {{"router", item.router}, {"product", text(item.entries.at(0))}});
            continue;
        }
        Json entries = Json::array();
        for (const lab::Entry& entry : item.entries) entries.push_back(text(entry));
        records[lab::record_kind_name(item.kind)].push_back(
            {{"router", item.router}, {lab::record_key_name(item.kind), item.key}, {"entries", entries}});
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

// A router's state, from the service's status.
lab::RouterState state_of(const Contents& contents, const std::optional<lab::ServiceStatus>& service,
                          const lab::RouterEntry& entry) {
    return lab::router_state(entry, service ? &*service : nullptr, contents.store->simulated_elsewhere(entry));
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
        const lab::RouterState state = state_of(*contents, service, entry);
        routers.push_back({{"id", router},
                           {"kind", router_kind(entry)},
                           {"address", settings.address},
                           {"port", settings.port},
                           {"user", settings.user},
                           {"password_set", !settings.pass.empty()},
                           {"protocol", settings.protocol},
                           {"root", router_root(router).exists() ? Json(router_root(router).path()) : Json(nullptr)},
                           {"replay", replay_json(entry)},
                           {"state", state.name},
                           {"reason", state.reason.empty() ? Json(nullptr) : Json(state.reason)},
                           {"reboot_seconds_left", state.left ? Json(*state.left) : Json(nullptr)}});
    }
    lab_doc["records"] = records_json(inventory);
    std::cout << json_for_output(STDOUT_FILENO, lab_doc) << std::flush;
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

// A record as list shows it: "<kind> <router>[ <key>]:" and its entries,
// each quoted, \N for a null one; `show` gives an entry's text.
template <typename Show>
std::string record_line(const lab::InventoryItem& item, Show show) {
    std::string line = lab::record_kind_name(item.kind) + (" " + std::to_string(item.router));
    if (item.kind != lab::RecordKind::product) line += " " + std::to_string(item.key);
    line += ":";
    for (const lab::Entry& entry : item.entries) line += " " + (entry ? "\"" + show(*entry) + "\"" : "\\N");
    return line + "\n";
}

// The list for pipes and scripts, as it always was: each router's
// settings on a line, the records, and the service's own status answer.
void list_text(const Contents& contents) {
    for (const lab::RouterEntry& entry : contents.routers) {
        const int router = entry.id;
        const lab::Settings& settings = entry.settings;
        std::cout << "router " << router << ": address " << settings.address << ", port " << settings.port << ", user "
                  << settings.user << ", password " << (settings.pass.empty() ? "unset" : "set") << ", protocol "
                  << settings.protocol;
        if (entry.kind == lab::RouterKind::ssh)
            std::cout << ", real (over SSH)\n";
        else if (entry.kind == lab::RouterKind::replay)
            std::cout << ", replay of " << entry.replay.file << "\n";
        else if (const auto host = contents.store->simulated_elsewhere(entry))
            std::cout << ", simulated on " << *host << "\n";
        else
            std::cout << ", simulated, root " << (router_root(router).exists() ? router_root(router).path() : "none")
                      << "\n";
    }
    for (const lab::InventoryItem& item : contents.inventory)
        std::cout << record_line(item, [](const std::string& text) { return text; });
    if (const auto status = service_state()) std::cout << "lab service " << lab::status_shown(*status);
}

// A state as the table shows it, coloured by its tone.
Cell state_cell(const lab::RouterState& state) {
    switch (state.tone) {
    case lab::Tone::good: return {state.shown(), "32"};
    case lab::Tone::passing: return {state.shown(), "33"};
    case lab::Tone::failed: return {state.shown(), "31"};
    case lab::Tone::plain: break;
    }
    return {state.shown()};
}

// The list for a person at a terminal: a table of every router with its
// state, the service, and the records the table has no column for. What
// the store holds is shown escaped, as anyone may have written it.
void list_table(const Contents& contents, const Screen& screen) {
    const auto service = service_state();
    std::map<int, std::string> products;
    for (const lab::InventoryItem& item : contents.inventory)
        if (item.kind == lab::RecordKind::product) products[item.router] = item.entries.at(0).value_or("-");
    std::vector<const lab::RouterEntry*> routers;
    for (const lab::RouterEntry& entry : contents.routers) routers.push_back(&entry);
    std::sort(routers.begin(), routers.end(), [](const auto* a, const auto* b) { return a->id < b->id; });
    Table table{.header = {"ID", "KIND", "ADDRESS", "STATE", "PRODUCT"}, .rows = {}, .cuts = {0, 0, 2, 1, 1}};
    for (const lab::RouterEntry* entry : routers) {
        const auto product = products.find(entry->id);
        table.rows.push_back({{std::to_string(entry->id)},
                              {router_kind(*entry)},
                              {entry->settings.address},
                              state_cell(state_of(contents, service, *entry)),
                              {product == products.end() ? "-" : product->second}});
    }
    std::cout << lay_out(table, screen);
    if (service)
        std::cout << "lab service: pid " << service->pid << ", up " << service->uptime << " s\n";
    else
        std::cout << "lab service: not running\n";
    for (const lab::RouterEntry* entry : routers)
        if (entry->kind == lab::RouterKind::replay)
            std::cout << "router " << entry->id << " replays " << shown(entry->replay.file).text << "\n";
    bool first = true;
    for (const lab::InventoryItem& item : contents.inventory) {
        if (item.kind == lab::RecordKind::product) continue;
        std::cout << (first ? "\n" : "") << record_line(item, [](const std::string& text) { return shown(text).text; });
        first = false;
    }
}

}  // namespace

nlohmann::ordered_json replay_json(const lab::RouterEntry& entry) {
    if (entry.kind != lab::RouterKind::replay) return nullptr;
    return {{"file", entry.replay.file}, {"cycle", entry.replay.cycle}, {"miss_fails", entry.replay.miss_fails}};
}

int list(const Args& args) {
    if (args.size() == 1 && args[0] == "--ids") return list_ids();
    if (args.size() == 1 && args[0] == "--json") return list_json();
    if (!args.empty()) return usage("list [--ids | --json]");
    const auto contents = read_contents();
    if (!contents) return 2;
    const Screen screen = standard_output();
    if (!screen.terminal) return list_text(*contents), 0;
    list_table(*contents, screen);
    std::cout << std::flush;
    return std::cout ? 0 : fail("cannot write the list");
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
        if (router.kind == lab::RouterKind::replay) entry["replay"] = replay_json(router);
        entry.update(settings_json(router.settings));
        entry["defaults"] = settings_json(defaults->value_or(router.settings));
        routers.push_back(entry);
    }
    doc["records"] = records_json(inventory);
    std::cout << json_for_output(STDOUT_FILENO, doc) << std::flush;
    return std::cout ? 0 : fail("cannot write the export");
}

}  // namespace zvlab

// A document of zvlab export, stored all or nothing: it is checked whole
// first (its numbers whole, no router or record twice, every record's
// router in it or in the lab), and only then stored.
#include <iostream>
#include <set>
#include <stdexcept>
#include <tuple>

#include <nlohmann/json.hpp>

#include "checks.hpp"
#include "zvlab.hpp"

namespace zvlab {
namespace {

using Json = nlohmann::json;

// Why the document cannot be imported; thrown while it is read.
struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A router of the document.
struct Imported {
    int id = 0;
    bool real = false;
    std::optional<lab::Replay> replay{};  // what a replayed router answers from
    std::string host;
    lab::Settings settings, defaults;
    bool has_password = false;
};

// A record of the document.
struct Put : lab::InventoryItem {
    // How messages name it: "the sim record of router 7 at position 1".
    std::string shown() const {
        return std::string("the ") + lab::record_kind_name(kind) + " record of router " + std::to_string(router) +
               (kind == lab::RecordKind::product
                    ? ""
                    : (kind == lab::RecordKind::sim ? " at position " : " of type ") + std::to_string(key));
    }
};

struct Document {
    std::vector<Imported> routers;
    std::vector<Put> records;
};

// A whole number from low to high, as every command takes it.
int whole(const Json& json, const std::string& what, long low, long high) {
    const auto number = check::whole(json, low, high);
    if (!number) throw Refused(what + ": " + number.why());
    return static_cast<int>(*number);
}

lab::Settings settings_from(const Json& json, bool& has_password) {
    lab::Settings settings;
    for (lab::Setting setting : lab::kSettings) {
        const char* name = setting == lab::Setting::pass ? "password" : lab::setting_name(setting);
        if (setting == lab::Setting::pass && !json.contains(name)) continue;
        if (setting == lab::Setting::pass) has_password = true;
        settings[setting] = json.at(name).get<std::string>();
        if (settings[setting].size() > lab::setting_limit(setting))
            throw Refused(std::string(lab::setting_name(setting)) + " longer than " +
                          std::to_string(lab::setting_limit(setting)) + " characters");
    }
    return settings;
}

lab::Record record_from(const Json& entries, std::size_t most) {
    if (!entries.is_array() || entries.size() > most) throw Refused("a record of too many entries");
    lab::Record record;
    for (const auto& entry : entries)
        record.push_back(entry.is_null() ? lab::Entry{} : lab::Entry{entry.get<std::string>()});
    return record;
}

Imported router_from(const Json& entry) {
    Imported router;
    router.id = whole(entry.at("id"), "a router id", 1, check::kMostRouter);
    const std::string named = entry.at("kind").get<std::string>();
    const auto kind = lab::kind_shown_named(named);
    if (!kind) throw Refused("router " + std::to_string(router.id) + " of a kind the lab does not know: " + named);
    router.real = *kind == lab::RouterKind::ssh;
    if (*kind == lab::RouterKind::replay) {
        const Json& replay = entry.at("replay");
        router.replay = lab::Replay{absolute(replay.at("file").get<std::string>()), replay.at("cycle").get<bool>(),
                                    replay.at("miss_fails").get<bool>()};
    }
    router.host = entry.value("host", "");
    router.settings = settings_from(entry, router.has_password);
    bool default_password = false;
    router.defaults = settings_from(entry.at("defaults"), default_password);
    for (const auto& [settings, which] :
         {std::pair{&router.settings, "address"}, {&router.defaults, "default address"}})
        if (const auto wrong = lab::address_refused(settings->address, router.real || router.replay))
            throw Refused("router " + std::to_string(router.id) + "'s " + which + ": " + *wrong);
    return router;
}

Put put_from(lab::RecordKind kind, const Json& entry) {
    const bool product = kind == lab::RecordKind::product;
    const std::string name = lab::record_kind_name(kind);
    const char* key = lab::record_key_name(kind);
    Put put{{kind,
             whole(entry.at("router"), "a " + name + " record's router id", 1, check::kMostRouter),
             product ? 0 : whole(entry.at(key), "a " + name + " record's " + key, 1, 2147483647),
             {}}};
    put.entries = product ? lab::Record{entry.at("product").get<std::string>()}
                          : record_from(entry.at("entries"), lab::record_entries(kind));
    if (kind == lab::RecordKind::interface)
        if (const auto wrong = check::interface_record(put.key, put.entries))
            throw Refused(put.shown() + ": " + wrong->why);
    return put;
}

// Nothing in the document twice: a router, or a record of a router's.
void refuse_twice(const Document& document) {
    std::set<int> routers;
    for (const Imported& router : document.routers)
        if (!routers.insert(router.id).second) throw Refused("router " + std::to_string(router.id) + " is in it twice");
    std::set<std::tuple<lab::RecordKind, int, int>> records;
    for (const Put& put : document.records)
        if (!records.emplace(put.kind, put.router, put.key).second) throw Refused(put.shown() + " is in it twice");
}

lab::Result<Document> read_document(std::istream& in) {
    try {
        const auto doc = Json::parse(in);
        if (doc.value("schema_version", 0) > lab::schema_version()) throw Refused("it comes from a newer lab");
        Document read;
        for (const auto& entry : doc.at("routers")) read.routers.push_back(router_from(entry));
        for (const lab::RecordKind kind : lab::kRecordKinds)
            for (const auto& entry : doc.at("records").at(lab::record_kind_name(kind)))
                read.records.push_back(put_from(kind, entry));
        refuse_twice(read);
        return read;
    } catch (const std::exception& failure) {
        return lab::Failure{std::string("cannot import the document: ") + failure.what()};
    }
}

// What the document needs of the lab: every record's router in it or in
// the lab, and for a router without a password in it, the one the lab
// keeps (or none).
lab::Status complete(lab::Store& store, Document& document) {
    std::set<int> routers;
    for (const Imported& router : document.routers) routers.insert(router.id);
    for (const Put& put : document.records) {
        if (routers.contains(put.router)) continue;
        const auto there = store.entry(put.router);
        if (!there) return there.status();
        if (!*there)
            return lab::Failure{"cannot import the document: " + put.shown() +
                                " names a router that neither it nor the lab has"};
        routers.insert(put.router);
    }
    for (Imported& router : document.routers) {
        if (router.has_password) continue;
        const auto kept = store.entry(router.id);
        if (!kept) return kept.status();
        const auto kept_default = store.defaults(router.id);
        if (!kept_default) return kept_default.status();
        router.settings.pass = *kept ? (*kept)->settings.pass : "";
        router.defaults.pass = *kept_default ? (*kept_default)->pass : "";
        if (!*kept) std::cerr << "zvlab: router " << router.id << " has no password: the document holds none\n";
    }
    return {};
}

lab::Status store_router(lab::Store& store, const Imported& router) {
    // A router simulated before its store recorded where: here.
    const std::string host = router.real || router.replay ? "" : router.host.empty() ? lab::this_host() : router.host;
    const lab::RouterKind kind = router.replay ? lab::RouterKind::replay
                                 : router.real ? lab::RouterKind::ssh
                                               : lab::RouterKind::simulated;
    if (const lab::Status added =
            store.add_router(router.id, kind, router.defaults, host, router.replay.value_or(lab::Replay{}));
        !added)
        return added;
    for (lab::Setting setting : lab::kSettings) {
        const auto set = store.set(router.id, setting, router.settings[setting]);
        if (!set) return set.status();
        if (!*set) return lab::Failure{"cannot import router " + std::to_string(router.id)};
    }
    return {};
}

lab::Status store_record(lab::Store& store, const Put& put) {
    const auto stored = store.put(put);
    if (!stored) return stored.status();
    return *stored ? lab::Status() : lab::Failure{not_in_lab(put.router)};
}

// The whole document, checked against the lab and stored.
lab::Status store_document(lab::Store& store, Document& document) {
    if (lab::Status completed = complete(store, document); !completed) return completed;
    for (const Imported& router : document.routers)
        if (lab::Status stored = store_router(store, router); !stored) return stored;
    std::set<int> interfaces_of;
    for (const Put& put : document.records) {
        if (lab::Status stored = store_record(store, put); !stored) return stored;
        if (put.kind == lab::RecordKind::interface) interfaces_of.insert(put.router);
    }
    const lab::Status once = interface_names_once(store, interfaces_of);
    return once ? once : lab::Failure{"cannot import the document: " + once.why()};
}

}  // namespace

int import_store(const Args& args) {
    if (!args.empty()) return usage("import takes the document on standard input, and no arguments");
    auto document = read_document(std::cin);
    if (!document) return fail(document.status());
    auto store = open_store_locked();
    if (!store) return 2;
    // All of it or, when any of it fails, nothing.
    const lab::Status imported = store->transaction([&](lab::Store& in) { return store_document(in, *document); });
    if (!imported) return fail(imported);
    // The routers whose interface records it brought have them as their interfaces.
    std::set<int> changed;
    for (const Put& put : document->records)
        if (put.kind == lab::RecordKind::interface) changed.insert(put.router);
    for (const int router : changed)
        if (const int said = network_changed(router)) return said;
    return 0;
}

}  // namespace zvlab

// A document of zvlab export, stored: checked whole first.
#include <iostream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "zvlab.hpp"

namespace zvlab {
namespace {

// A router of an export, checked whole before anything is stored.
struct Imported {
    int id = 0;
    bool real = false;
    std::string host;
    lab::Settings settings, defaults;
    bool has_password = false;
};

lab::Settings settings_from(const nlohmann::json& json, bool& has_password) {
    lab::Settings settings;
    for (lab::Setting setting : lab::kSettings) {
        const char* name = setting == lab::Setting::pass ? "password" : lab::setting_name(setting);
        if (setting == lab::Setting::pass && !json.contains(name)) continue;
        if (setting == lab::Setting::pass) has_password = true;
        settings[setting] = json.at(name).get<std::string>();
        if (settings[setting].size() > lab::setting_limit(setting))
            throw std::runtime_error(std::string(lab::setting_name(setting)) + " longer than " +
                                     std::to_string(lab::setting_limit(setting)) + " characters");
    }
    return settings;
}

lab::Record record_from(const nlohmann::json& entries, std::size_t most) {
    if (!entries.is_array() || entries.size() > most) throw std::runtime_error("a record of too many entries");
    lab::Record record;
    for (const auto& entry : entries)
        record.push_back(entry.is_null() ? lab::Entry{} : lab::Entry{entry.get<std::string>()});
    return record;
}

// A record of the document, to be stored.
struct Put {
    std::string kind;
    int router, key;
    lab::Record entries;
};

struct Document {
    std::vector<Imported> routers;
    std::vector<Put> records;
};

Imported router_from(const nlohmann::json& entry) {
    Imported router;
    router.id = entry.at("id").get<int>();
    if (router.id < 1 || router.id > 65535) throw std::runtime_error("a router id beyond 1 to 65535");
    router.real = entry.at("kind").get<std::string>() == "real";
    router.host = entry.value("host", "");
    router.settings = settings_from(entry, router.has_password);
    bool default_password = false;
    router.defaults = settings_from(entry.at("defaults"), default_password);
    return router;
}

Put put_from(const std::string& kind, const nlohmann::json& entry) {
    const bool product = kind == "product";
    Put put{kind, entry.at("router").get<int>(), product ? 0 : entry.at(kind == "sim" ? "position" : "type").get<int>(),
            {}};
    put.entries = product ? lab::Record{entry.at("product").get<std::string>()}
                          : record_from(entry.at("entries"), kind == "sim" ? lab::kSimEntries : lab::kInterfaceEntries);
    return put;
}

lab::Result<Document> read_document(std::istream& in) {
    try {
        const auto doc = nlohmann::json::parse(in);
        if (doc.value("schema_version", 0) > lab::schema_version())
            throw std::runtime_error("it comes from a newer lab");
        Document read;
        for (const auto& entry : doc.at("routers")) read.routers.push_back(router_from(entry));
        for (const char* kind : {"sim", "interface", "product"})
            for (const auto& entry : doc.at("records").at(kind)) read.records.push_back(put_from(kind, entry));
        return read;
    } catch (const std::exception& failure) {
        return lab::Failure{std::string("cannot import the document: ") + failure.what()};
    }
}

// Stores one router of the document.
lab::Status store_router(lab::Store& store, Imported& router) {
    // Without its password in the document, a router keeps the one the
    // store has, or gets none.
    if (!router.has_password) {
        const auto kept = store.entry(router.id);
        if (!kept) return kept.status();
        const auto kept_default = store.defaults(router.id);
        if (!kept_default) return kept_default.status();
        router.settings.pass = *kept ? (*kept)->settings.pass : "";
        router.defaults.pass = *kept_default ? (*kept_default)->pass : "";
        if (!*kept) std::cerr << "zvlab: router " << router.id << " has no password: the document holds none\n";
    }
    // A router simulated before its store recorded where: here.
    const std::string host = router.real ? "" : router.host.empty() ? lab::this_host() : router.host;
    const lab::RouterKind kind = router.real ? lab::RouterKind::ssh : lab::RouterKind::simulated;
    if (const lab::Status added = store.add_router(router.id, kind, router.defaults, host); !added) return added;
    for (lab::Setting setting : lab::kSettings) {
        const auto set = store.set(router.id, setting, router.settings[setting]);
        if (!set) return set.status();
        if (!*set) return lab::Failure{"cannot import router " + std::to_string(router.id)};
    }
    return {};
}

lab::Status store_record(lab::Store& store, const Put& put) {
    const auto stored = put.kind == "sim"         ? store.put_sim(put.router, put.key, put.entries)
                        : put.kind == "interface" ? store.put_interface(put.router, put.key, put.entries)
                                                  : store.put_product(put.router, *put.entries.at(0));
    if (!stored) return stored.status();
    return *stored ? lab::Status() : lab::Failure{not_in_lab(put.router)};
}

}  // namespace

int import_store(const Args& args) {
    if (!args.empty()) return usage("import takes the document on standard input, and no arguments");
    auto document = read_document(std::cin);
    if (!document) return fail(document.status());
    auto store = open_store_locked();
    if (!store) return 2;
    // All of it or, when any of it fails, nothing.
    const lab::Status imported = store->transaction([&](lab::Store& in) -> lab::Status {
        for (Imported& router : document->routers)
            if (lab::Status stored = store_router(in, router); !stored) return stored;
        for (const Put& put : document->records)
            if (lab::Status stored = store_record(in, put); !stored) return stored;
        return {};
    });
    return imported ? 0 : fail(imported);
}

}  // namespace zvlab

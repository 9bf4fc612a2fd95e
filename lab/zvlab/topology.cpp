// The lab's topology as one JSON document: its simulated routers, their
// interface records and the links between them. Applying a document adds
// what the lab lacks of it, through the commands that make each part, so
// that export, remove and apply give the same lab.
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "table.hpp"
#include "zvlab.hpp"

namespace zvlab {
namespace {

using Json = nlohmann::ordered_json;

std::string loss_text(double percent) {
    char text[32];
    std::snprintf(text, sizeof text, "%.4f", percent);
    std::string shown = text;
    while (shown.back() == '0') shown.pop_back();
    if (shown.back() == '.') shown.pop_back();
    return shown;
}

int apply_links(const Json& links) {
    for (const Json& link : links) {
        const std::string a = std::to_string(link.at("a").get<int>()) + ":" + link.at("a_interface").get<std::string>();
        const std::string b = std::to_string(link.at("b").get<int>()) + ":" + link.at("b_interface").get<std::string>();
        const Args add = {"add",
                          a,
                          b,
                          "--delay",
                          std::to_string(link.at("delay_ms").get<int>()),
                          "--jitter",
                          std::to_string(link.at("jitter_ms").get<int>()),
                          "--loss",
                          loss_text(link.at("loss_percent").get<double>()),
                          "--rate",
                          std::to_string(link.at("rate_kbit").get<int>())};
        if (const int status = zvlab::link(add); status != 0) return status;
        if (!link.at("up").get<bool>())
            if (const int status = zvlab::link({"down", a, b}); status != 0) return status;
    }
    return 0;
}

int apply(const std::string& path) {
    std::ifstream in(path);
    if (!in) return fail("cannot read " + path);
    const Json doc = Json::parse(in, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return fail(path + " is not a topology document");
    try {
        for (const Json& router : doc.at("routers")) {
            const std::string id = std::to_string(router.at("id").get<int>());
            auto store = open_store();
            if (!store) return 2;
            const auto entry = store->entry(std::stoi(id));
            if (!entry) return fail(entry.status());
            if (*entry) continue;
            if (const int status = add({id, "--address", router.at("address").get<std::string>()}); status != 0)
                return status;
        }
        for (const Json& record : doc.at("interfaces")) {
            Args args = {std::to_string(record.at("router").get<int>()), std::to_string(record.at("type").get<int>())};
            for (const Json& entry : record.at("entries"))
                args.push_back(entry.is_null() ? "\\N" : entry.get<std::string>());
            if (const int status = interface(args); status != 0) return status;
        }
        return apply_links(doc.at("links"));
    } catch (const Json::exception& wrong) {
        return fail(path + " is not a topology document: " + wrong.what());
    }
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
    Json& records = doc["interfaces"] = Json::array();
    for (const lab::InventoryItem& item : *inventory) {
        if (item.kind != "interface") continue;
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
    if (args.size() == 2 && args[0] == "apply") return apply(args[1]);
    return usage("topology apply <file> | topology export");
}

}  // namespace zvlab

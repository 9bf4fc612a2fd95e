#include "lab_view.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "client.h"
#include "layout.hpp"
#include "recording.hpp"
#include "rootfs.hpp"
#include "router_interfaces.hpp"
#include "router_state.hpp"
#include "store/link_json.hpp"
#include "store/store.hpp"

namespace dashboard {
namespace {

using Items = lab::Result<std::vector<lab::InventoryItem>>;
using Links = lab::Result<std::vector<lab::Link>>;

// How much of one of a router's files the page is shown.
constexpr std::size_t kMostFile = 64 << 10;
// How many of its settings files and status categories.
constexpr std::size_t kMostFiles = 200;

// The service's status, or nothing when no service runs (none is started
// for the dashboard's sake).
std::optional<lab::ServiceStatus> service_status(Json& service) {
    const auto reply = std::make_unique<zv_reply>();
    std::optional<lab::ServiceStatus> status;
    if (zv_call_running(zv_op_lab, 0, zv_lab_status, 0, nullptr, reply.get()) == 0 && reply->result == 0)
        status = lab::decoded_status(std::string(reply->payload, reply->length), reply->count);
    if (!status) {
        service = {{"running", false}};
        return std::nullopt;
    }
    // Its uptime is left out: the overview is sent again whenever it changes.
    service = {{"running", true}, {"pid", status->pid}};
    return status;
}

// A router's state as zvlab list shows it: its name, its reason, the
// seconds a reboot has left, and its tone, which colours a failure.
Json state_json(const lab::Store& store, const std::optional<lab::ServiceStatus>& status,
                const lab::RouterEntry& entry) {
    const lab::RouterState state =
        lab::router_state(entry, status ? &*status : nullptr, store.simulated_elsewhere(entry));
    return {{"state", state.name},
            {"reason", state.reason},
            {"left", state.left.value_or(0)},
            {"tone", lab::tone_name(state.tone)}};
}

// As zvlab writes a link, with its id, by which the page tells links apart.
Json drawn_link(const lab::Link& link) {
    // ordered_json keeps the order of insertion, so the id leads the object.
    Json json = {{"id", link.id}};
    json.update(lab::link_json(link));
    return json;
}

// An entry without a value becomes null, which the page can tell from an empty text.
Json text(const lab::Entry& entry) { return entry ? Json(*entry) : Json(nullptr); }

// A regular file beneath the root, at most kMostFile of it; a link, a
// fifo or a device is refused by the open or by its type.
std::optional<std::string> read_bounded(const lab::RootDir& root, const std::string& path, bool& cut) {
    // Without O_NONBLOCK, opening a fifo that has no writer would hang here, before fstat could
    // tell its type.
    const auto fd = root.open_beneath(path, O_RDONLY | O_NONBLOCK);
    struct stat info {};
    if (!fd || fstat(fd->get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    // One byte more than the bound is asked for, to tell a file that just fits from a longer one:
    // 65536 bytes give held 65536 and no cut, while 70000 give held 65537, cut set, and the text
    // trimmed to 65536.
    std::string content(kMostFile + 1, '\0');
    std::size_t held = 0;
    // A read may return less than asked, so it goes on until the buffer is full, the file ends or
    // a read fails; what came before a failure is still returned.
    for (ssize_t got;
         held < content.size() && (got = read(fd->get(), content.data() + held, content.size() - held)) > 0;)
        held += static_cast<std::size_t>(got);
    cut = held > kMostFile;
    content.resize(std::min(held, kMostFile));
    return content;
}

// The names in a directory beneath the root, sorted, at most kMostFiles.
std::vector<std::string> names_in(const lab::RootDir& root, const std::string& path) {
    std::vector<std::string> names;
    auto fd = root.open_beneath(path, O_RDONLY | O_DIRECTORY);
    if (!fd) return names;
    DIR* dir = fdopendir(fd->release());
    if (!dir) return names;
    // The bound is applied before the sort, so of a fuller directory the names kept are the first
    // ones readdir gives, not the first by alphabet. Names with a leading dot, "." and ".." among
    // them, don't count towards it.
    while (const dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.' && names.size() < kMostFiles) names.emplace_back(entry->d_name);
    // Closes the descriptor as well, which the DIR took over.
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

Json file_json(const lab::RootDir& root, const std::string& path, const std::string& name_key,
               const std::string& name) {
    // Null stands for a file that can't be read or isn't a regular one; both callers leave such a
    // file out of their list.
    bool cut = false;
    const auto content = read_bounded(root, path, cut);
    if (!content) return nullptr;
    return {{name_key, name}, {"text", *content}, {"cut", cut}};
}

// /etc/settings.<function>, and /etc/<profile>/settings.<function>.
Json settings_files(const lab::RootDir& root) {
    Json files = Json::array();
    const auto add_dir = [&](const std::string& dir) {
        for (const std::string& name : names_in(root, dir))
            if (name.rfind("settings.", 0) == 0)
                if (Json file = file_json(root, dir + "/" + name, "file", dir + "/" + name); !file.is_null())
                    files.push_back(std::move(file));
    };
    add_dir(lab::in_router::settings_dir(""));
    // Whatever isn't a settings file itself may be a profile's directory. Opening it with O_PATH |
    // O_DIRECTORY tests that without reading it, and plain files fail the open.
    for (const std::string& name : names_in(root, lab::in_router::kEtc))
        if (name.rfind("settings.", 0) != 0 &&
            root.open_beneath(lab::in_router::settings_dir(name), O_PATH | O_DIRECTORY))
            add_dir(lab::in_router::settings_dir(name));
    return files;
}

// Each status category as zv_status shows it: the router's own status
// program, asked through the service while the router is up (a look
// starts nothing), for every category it keeps and ppp, which it always
// has. The names are the router's files'; the texts what it answered.
Json status_categories(const lab::RootDir& root, int router) {
    std::vector<std::string> names = names_in(root, lab::in_router::kStatus);
    if (std::find(names.begin(), names.end(), "ppp") == names.end())
        names.insert(std::upper_bound(names.begin(), names.end(), "ppp"), "ppp");
    Json categories = Json::array();
    const auto reply = std::make_unique<zv_reply>();
    for (const std::string& name : names) {
        if (zv_call_running(zv_op_lab, router, zv_lab_status_read, 1, name.c_str(), reply.get()) != 0) break;
        if (reply->result != 0) continue;
        categories.push_back({{"category", name}, {"text", std::string(reply->payload, reply->length)}});
    }
    return categories;
}

// Whether the web interface runs: zvweb holds its lock while it does.
bool web_runs(const lab::RouterRoot& root) {
    // Asks for a shared lock without waiting: EWOULDBLOCK means that another holds it exclusively.
    // A lock file that can't be opened counts as not running, and so does any other error of
    // flock.
    const lab::Fd lock(::open(root.web_lock().c_str(), O_RDONLY | O_CLOEXEC));
    return lock && flock(lock.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

Json interfaces(const lab::RouterEntry& entry, const std::vector<lab::InventoryItem>& items,
                const std::vector<lab::Link>& links) {
    Json all = Json::array();
    // A real router is on no network of the lab's: it has no mgmt0.
    if (entry.kind == lab::RouterKind::simulated)
        all.push_back({{"name", "mgmt0"}, {"address", entry.settings.address}, {"from", "the management network"}});
    // A link's end is the record's interface of its name, or one of its own.
    for (const lab::RouterInterface& made : lab::router_interfaces(entry.id, items, links)) {
        Json row{{"name", text(made.name)}, {"address", text(made.address)}};
        if (made.type) {
            row["from"] = "record of type " + std::to_string(*made.type);
            row["kind"] = text(made.kind);
        } else {
            row["from"] = "the link";
        }
        if (!made.links.empty()) {
            const auto& [link, side_b] = made.links.back();
            row["link"] = drawn_link(link);
            row["peer"] = std::to_string(side_b ? link.a : link.b) + ":" + (side_b ? link.a_iface : link.b_iface);
        }
        all.push_back(std::move(row));
    }
    return all;
}

}  // namespace

Json overview(lab::Store& store, const std::map<int, int>& last_minute) {
    const auto routers = store.routers();
    const auto items = routers ? store.inventory() : Items(lab::Failure{routers.why()});
    const auto links = items ? store.links() : Links(lab::Failure{items.why()});
    if (!links) return {{"error", links.why()}};
    Json page{{"lab", lab::LabLayout::current().dir()}};
    const auto status = service_status(page["service"]);
    std::map<int, Json> products;
    for (const lab::InventoryItem& item : *items)
        if (item.kind == lab::RecordKind::product && !item.entries.empty())
            products[item.router] = text(item.entries[0]);
    Json& all = page["routers"] = Json::array();
    for (const lab::RouterEntry& entry : *routers) {
        Json router{{"id", entry.id}, {"kind", lab::kind_shown(entry.kind)}, {"address", entry.settings.address}};
        router.update(state_json(store, status, entry));
        router["product"] = products.contains(entry.id) ? products[entry.id] : Json(nullptr);
        const auto count = last_minute.find(entry.id);
        router["last_minute"] = count == last_minute.end() ? 0 : count->second;
        all.push_back(std::move(router));
    }
    Json& drawn = page["links"] = Json::array();
    for (const lab::Link& link : *links) drawn.push_back(drawn_link(link));
    return page;
}

Json router_page(int router) {
    auto store = lab::Store::open();
    if (!store) return {{"error", store.why()}};
    const auto entry = (*store)->entry(router);
    const auto items = entry ? (*store)->inventory() : Items(lab::Failure{entry.why()});
    const auto links = items ? (*store)->links() : Links(lab::Failure{items.why()});
    if (!links) return {{"error", links.why()}};
    if (!*entry) return nullptr;
    const lab::RouterEntry& found = **entry;
    const lab::Settings& settings = found.settings;
    Json service;
    Json page{{"id", router},
              {"kind", lab::kind_shown(found.kind)},
              {"address", settings.address},
              {"port", settings.port},
              {"user", settings.user},
              {"password_set", !settings.pass.empty()},
              {"protocol", settings.protocol},
              {"host", found.host},
              {"replay", found.replay.file.empty() ? Json(nullptr) : text(found.replay.file)}};
    page.update(state_json(**store, service_status(service), found));
    page["interfaces"] = interfaces(found, *items, *links);
    Json& records = page["records"] = Json::array();
    for (const lab::InventoryItem& item : *items)
        if (item.router == router) {
            Json entries = Json::array();
            for (const lab::Entry& value : item.entries) entries.push_back(text(value));
            records.push_back({{"kind", lab::record_kind_name(item.kind)}, {"key", item.key}, {"entries", entries}});
        }
    const lab::RouterRoot root = lab::LabLayout::current().router(router);
    const bool https = settings.web_over_https();
    // What only a simulated router has: a web interface of the lab's, and
    // a root with its status and settings files.
    const bool simulated = found.kind == lab::RouterKind::simulated;
    page["web"] =
        simulated ? Json{{"running", root.exists() && web_runs(root)},
                         {"urls", https ? Json{"http://" + settings.address + "/", "https://" + settings.address + "/"}
                                        : Json{"http://" + settings.address + "/"}}}
                  : Json(nullptr);
    page["status"] = Json::array();
    page["settings"] = Json::array();
    if (simulated && root.exists())
        if (auto opened = lab::RootDir::open(router)) {
            if (page["state"] == "up") page["status"] = status_categories(*opened, router);
            page["settings"] = settings_files(*opened);
        }
    return page;
}

}  // namespace dashboard

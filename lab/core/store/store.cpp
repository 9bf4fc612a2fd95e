// What every kind of store shares: the lab's paths, the settings' names,
// the layout's steps, and the choice of store that lab.conf makes.
#include "store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "layout.hpp"
#include "settings.hpp"
#include "zv/answer.h"

namespace lab {
namespace {

// The store's layout, one step per version: step i brings a store of
// version i to version i + 1, and the version a store records is how many
// steps it has had. A change of layout is a new step at the end. Each step
// is read alike by SQLite and PostgreSQL ("user" is quoted for the latter).
constexpr const char* kMigrations[] = {
    // 1: access settings and inventory. Stores made before the version was
    // recorded say 0 and hold these tables already.
    R"(
CREATE TABLE IF NOT EXISTS routers(
    id INTEGER PRIMARY KEY,
    address TEXT NOT NULL DEFAULT '', port TEXT NOT NULL DEFAULT '', "user" TEXT NOT NULL DEFAULT '',
    pass TEXT NOT NULL DEFAULT '', protocol TEXT NOT NULL DEFAULT '',
    default_address TEXT NOT NULL DEFAULT '', default_port TEXT NOT NULL DEFAULT '',
    default_user TEXT NOT NULL DEFAULT '', default_pass TEXT NOT NULL DEFAULT '',
    default_protocol TEXT NOT NULL DEFAULT '');
CREATE TABLE IF NOT EXISTS sims(
    router INTEGER NOT NULL, position INTEGER NOT NULL,
    e0 TEXT, e1 TEXT, e2 TEXT, e3 TEXT, e4 TEXT, e5 TEXT,
    PRIMARY KEY(router, position));
CREATE TABLE IF NOT EXISTS interfaces(
    router INTEGER NOT NULL, type INTEGER NOT NULL,
    e0 TEXT, e1 TEXT, e2 TEXT, e3 TEXT,
    PRIMARY KEY(router, type));
CREATE TABLE IF NOT EXISTS products(router INTEGER PRIMARY KEY, product TEXT NOT NULL);
)",
    // 2: which routers are real ones, reached over SSH; the others are simulated.
    R"(
CREATE TABLE IF NOT EXISTS real_routers(id INTEGER PRIMARY KEY);
)",
    // 3: the host that simulates each router, for stores several hosts
    // share; empty for a real router and for those added before.
    R"(
ALTER TABLE routers ADD COLUMN host TEXT NOT NULL DEFAULT '';
)",
};

constexpr std::string_view kPostgresql[] = {"postgresql://", "postgres://"};

bool names_postgresql(const std::string& location) {
    for (const std::string_view scheme : kPostgresql)
        if (location.compare(0, scheme.size(), scheme) == 0) return true;
    return false;
}

}  // namespace

int schema_version() { return static_cast<int>(std::size(kMigrations)); }

const char* schema_step(int step) { return kMigrations[step]; }

namespace {

// The store line of lab.conf as it stands now. A file that cannot be read
// names no store at all, rather than lab.db in place of the one it names.
Result<std::string> store_location() {
    const auto settings = LabSettings::read(LabLayout::current().config());
    if (!settings) return Failure{settings.why()};
    return settings->store();
}

}  // namespace

std::string this_host() {
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
    std::error_code failed;
    const std::string& lab = LabLayout::current().dir();
    const auto dir = std::filesystem::weakly_canonical(std::filesystem::absolute(lab, failed), failed);
    return std::string(name) + ":" + (failed ? lab : dir.string());
}

bool lab_exists() {
    const auto location = store_location();
    return access(LabLayout::current().store().c_str(), F_OK) == 0 || !location || !location->empty();
}

std::string shown_location(const std::string& location) {
    std::string shown = location;
    // The user information of a URI: user:password@ keeps its user alone.
    const std::size_t start = shown.find("://");
    if (start != std::string::npos) {
        const std::size_t end = shown.find_first_of("/?", start + 3);
        const std::size_t at = shown.rfind('@', end == std::string::npos ? shown.size() : end);
        const std::size_t colon = shown.find(':', start + 3);
        if (at != std::string::npos && at > start && colon < at) shown.replace(colon, at - colon, ":***");
    }
    // password=... among the parameters.
    for (std::size_t at = 0; (at = shown.find("password=", at)) != std::string::npos;) {
        const std::size_t value = at + 9;
        if (at > 0 && std::string("?& ").find(shown[at - 1]) == std::string::npos) {
            at = value;
            continue;
        }
        const std::size_t end = shown.find_first_of("& ", value);
        shown.replace(value, (end == std::string::npos ? shown.size() : end) - value, "***");
        at = value + 3;
    }
    return shown;
}

std::optional<std::string> Store::simulated_elsewhere(int router) {
    if (!shared()) return std::nullopt;
    const auto found = host(router);
    if (!found || found->empty() || *found == this_host()) return std::nullopt;
    return found;
}

std::unique_ptr<Store> Store::open(std::string& error) {
    const auto found = store_location();
    if (!found) return error = found.why(), nullptr;
    const std::string& location = *found;
    if (location.empty()) return open_sqlite_store(LabLayout::current().store(), false, error);
    if (!names_postgresql(location)) {
        error = "cannot use the lab store " + shown_location(location) + " that " + LabLayout::current().config() +
                " names: a store is postgresql://... (or none, for lab.db)";
        return nullptr;
    }
    return open_postgresql_store(location, false, error);
}

std::unique_ptr<Store> Store::create(const std::string& location, std::string& error) {
    if (!location.empty() && !names_postgresql(location)) {
        error = "a store is postgresql://<host>[:<port>]/<database>, not " + shown_location(location);
        return nullptr;
    }
    const LabLayout& lab = LabLayout::current();
    const std::string& dir = lab.dir();
    std::error_code failed;
    std::filesystem::create_directories(dir, failed);
    // The routers' roots and the service's socket are the lab owner's alone.
    for (const std::string& path : {lab.routers(), lab.service_dir()}) {
        if (!failed && mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
            failed = std::error_code(errno, std::generic_category());
        if (failed) {
            error = "cannot create " + path + ": " + failed.message();
            return nullptr;
        }
        chmod(path.c_str(), 0700);
    }
    const auto found = store_location();
    if (!found) return error = found.why(), nullptr;
    const std::string& known = *found;
    if (!location.empty() && !known.empty() && known != location) {
        error = "the lab at " + dir + " has its store at " + shown_location(known) + " already";
        return nullptr;
    }
    const std::string chosen = location.empty() ? known : location;
    if (chosen.empty()) return open_sqlite_store(lab.store(), true, error);
    auto store = open_postgresql_store(chosen, true, error);
    // The lab takes the server once its store is there.
    if (store && known.empty()) {
        if (const Status set = set_store_location(chosen); !set) return error = set.why(), nullptr;
    }
    return store;
}

const char* setting_name(Setting setting) {
    switch (setting) {
    case Setting::address: return "address";
    case Setting::port: return "port";
    case Setting::user: return "user";
    case Setting::pass: return "pass";
    case Setting::protocol: return "protocol";
    }
    return "";
}

std::size_t setting_limit(Setting setting) {
    return setting == Setting::port ? ZV_ANSWER_SIZE - 1 : ZV_SETTING_SIZE - 1;
}

std::string& Settings::operator[](Setting setting) {
    switch (setting) {
    case Setting::address: return address;
    case Setting::port: return port;
    case Setting::user: return user;
    case Setting::pass: return pass;
    case Setting::protocol: break;
    }
    return protocol;
}

}  // namespace lab

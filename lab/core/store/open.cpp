// Opening the lab's store: the one lab.conf names, made when the lab is
// created, and brought up to this version by the layout's steps, the same
// on every kind of store.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "driver.hpp"
#include "layout.hpp"
#include "settings.hpp"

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
    // 4: a router's kind in its own record. real_routers stays, kept in
    // step by add_router and remove_router: a service of an older lab on
    // another host of a shared store, started before this step, goes on
    // reading it (each program checks the version when it opens the
    // store), and so tells real routers from simulated ones until it
    // restarts and refuses the newer store.
    R"(
ALTER TABLE routers ADD COLUMN kind TEXT NOT NULL DEFAULT 'simulated';
UPDATE routers SET kind = 'ssh' WHERE id IN (SELECT id FROM real_routers);
)",
    // 5: links between the simulated routers' interfaces, with what each
    // does to the frames that cross it.
    R"(
CREATE TABLE IF NOT EXISTS links(
    id INTEGER PRIMARY KEY, a INTEGER NOT NULL, a_iface TEXT NOT NULL, b INTEGER NOT NULL, b_iface TEXT NOT NULL,
    delay_ms INTEGER NOT NULL DEFAULT 0, jitter_ms INTEGER NOT NULL DEFAULT 0,
    loss_ppm INTEGER NOT NULL DEFAULT 0, rate_kbit INTEGER NOT NULL DEFAULT 0, up INTEGER NOT NULL DEFAULT 1);
)",
    // 6: the records snapshot's bookkeeping: a count of the changes to what
    // it holds, and, for a store several hosts share, the lab services
    // that listen for them with the change each has in its snapshot.
    R"(
CREATE TABLE IF NOT EXISTS generation(n BIGINT NOT NULL);
INSERT INTO generation SELECT 0 WHERE NOT EXISTS(SELECT 1 FROM generation);
CREATE TABLE IF NOT EXISTS snapshot_listeners(host TEXT PRIMARY KEY, pid INTEGER NOT NULL, seen BIGINT NOT NULL);
)",
    // 7: the uids a lab of root runs its routers as, one range for each
    // host's lab (uid_range.hpp); a lab without one takes it at its
    // service's next start.
    R"(
CREATE TABLE IF NOT EXISTS uid_ranges(host TEXT PRIMARY KEY, first_uid BIGINT NOT NULL);
)",
    // 8: one link for each pair of interfaces, whichever end is named
    // first, so that labs adding one at once store it once. A pair that
    // labs of before stored more than once keeps its first link.
    R"(
DELETE FROM links WHERE EXISTS(SELECT 1 FROM links AS kept WHERE kept.id < links.id AND (
    (kept.a = links.a AND kept.a_iface = links.a_iface AND kept.b = links.b AND kept.b_iface = links.b_iface) OR
    (kept.a = links.b AND kept.a_iface = links.b_iface AND kept.b = links.a AND kept.b_iface = links.a_iface)));
CREATE UNIQUE INDEX IF NOT EXISTS links_ends ON links(
    (CASE WHEN a < b OR (a = b AND a_iface < b_iface) THEN a ELSE b END),
    (CASE WHEN a < b OR (a = b AND a_iface < b_iface) THEN a_iface ELSE b_iface END),
    (CASE WHEN a < b OR (a = b AND a_iface < b_iface) THEN b ELSE a END),
    (CASE WHEN a < b OR (a = b AND a_iface < b_iface) THEN b_iface ELSE a_iface END));
)",
    // 9: an interface on one link at most, which add_link keeps under a
    // lock of its own, for no index reads across a link's two ends; a link
    // that labs of before put on an interface linked already goes. Programs
    // of before, which add links without the lock, refuse the store now.
    R"(
DELETE FROM links WHERE EXISTS(SELECT 1 FROM links AS kept WHERE kept.id < links.id AND (
    (kept.a = links.a AND kept.a_iface = links.a_iface) OR (kept.b = links.b AND kept.b_iface = links.b_iface) OR
    (kept.a = links.b AND kept.a_iface = links.b_iface) OR (kept.b = links.a AND kept.b_iface = links.a_iface)));
)",
    // 10: what a replayed router answers from: its recording, and what it
    // does past a request's last answer and for a request it lacks.
    R"(
ALTER TABLE routers ADD COLUMN replay_file TEXT NOT NULL DEFAULT '';
ALTER TABLE routers ADD COLUMN replay_cycle INTEGER NOT NULL DEFAULT 0;
ALTER TABLE routers ADD COLUMN replay_miss_fails INTEGER NOT NULL DEFAULT 0;
)",
};

constexpr std::string_view kPostgresql[] = {"postgresql://", "postgres://"};

bool names_postgresql(const std::string& location) {
    for (const std::string_view scheme : kPostgresql)
        if (location.compare(0, scheme.size(), scheme) == 0) return true;
    return false;
}

// The store line of lab.conf as it stands now. A file that cannot be read
// names no store at all, rather than lab.db in place of the one it names.
Result<std::string> store_location() {
    const auto settings = LabSettings::read(LabLayout::current().config());
    if (!settings) return Failure{settings.why()};
    return settings->store();
}

}  // namespace

int schema_version() { return static_cast<int>(std::size(kMigrations)); }

const char* schema_step(int step) { return kMigrations[step]; }

bool lab_exists() {
    const auto location = store_location();
    return access(LabLayout::current().store().c_str(), F_OK) == 0 || !location || !location->empty();
}

Result<std::unique_ptr<Store>> Store::made(Result<std::unique_ptr<Driver>> driver, bool create) {
    if (!driver) return Failure{driver.why()};
    auto store = std::make_unique<Store>(std::move(*driver));
    if (const Status migrated = store->migrate(create); !migrated) return Failure{migrated.why()};
    return store;
}

Status Store::migrate(bool create) {
    const auto newer = [this](int found) {
        return Failure{"the lab store " + name() + " has schema version " + std::to_string(found) +
                       ", newer than this lab's " + std::to_string(schema_version()) +
                       ": use the lab programs that made it"};
    };
    const auto found = driver_->version();
    if (!found) return found.status();
    if (*found == schema_version()) return {};
    if (*found > schema_version()) return newer(*found);
    if (*found == 0 && !create) {
        // Before versions were recorded, a lab's store had its tables: one
        // without them lost them, and making them anew would hide that.
        const auto kept = driver_->has_table("routers");
        if (!kept) return kept.status();
        if (!*kept) return driver_->fault(driver_->no_lab());
    }
    // In one transaction, so that a lab sees the store whole in one
    // version or the other; another program may have done it meanwhile.
    return transaction([&](Store&) -> Status {
        if (const Status locked = driver_->lock(Driver::Serial::schema); !locked) return locked;
        const auto now = driver_->version();
        if (!now) return now.status();
        if (*now > schema_version()) return newer(*now);
        for (int step = *now; step < schema_version(); ++step)
            if (const Status stepped = driver_->script(schema_step(step)); !stepped) return stepped;
        return *now < schema_version() ? driver_->record_version(schema_version()) : Status();
    });
}

Result<std::unique_ptr<Store>> Store::open(const std::string& role) {
    const auto found = store_location();
    if (!found) return Failure{found.why()};
    const std::string& location = *found;
    if (location.empty()) return made(sqlite_driver(LabLayout::current().store(), false), false);
    if (!names_postgresql(location))
        return Failure{"cannot use the lab store " + shown_location(location) + " that " +
                       LabLayout::current().config() + " names: a store is postgresql://... (or none, for lab.db)"};
    return made(postgresql_driver(location, role), false);
}

Result<std::unique_ptr<Store>> Store::create(const std::string& location) {
    if (!location.empty() && !names_postgresql(location))
        return Failure{"a store is postgresql://<host>[:<port>]/<database>, not " + shown_location(location)};
    const LabLayout& lab = LabLayout::current();
    const std::string& dir = lab.dir();
    std::error_code failed;
    std::filesystem::create_directories(dir, failed);
    for (const std::string& outside : lab.outside_dirs())
        if (!failed) std::filesystem::create_directories(outside, failed);
    // The routers' roots and the service's socket are the lab owner's alone.
    for (const std::string& path : {lab.routers(), lab.service_dir()}) {
        if (!failed && mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
            failed = std::error_code(errno, std::generic_category());
        if (failed) return Failure{"cannot create " + path + ": " + failed.message()};
        chmod(path.c_str(), 0700);
    }
    const auto found = store_location();
    if (!found) return Failure{found.why()};
    const std::string& known = *found;
    if (!location.empty() && !known.empty() && known != location)
        return Failure{"the lab at " + dir + " has its store at " + shown_location(known) + " already"};
    const std::string chosen = location.empty() ? known : location;
    auto store = chosen.empty() ? made(sqlite_driver(lab.store(), true), true) : made(postgresql_driver(chosen), true);
    // The lab takes the server once its store is there.
    if (store && !chosen.empty() && known.empty())
        if (const Status set = set_store_location(chosen); !set) return Failure{set.why()};
    // A snapshot of the store the lab had before is not this one's.
    if (store) (*store)->refresh_snapshot();
    return store;
}

}  // namespace lab

// The simulated lab's store: every router's access settings and the
// inventory, shared by the lab service, zvlab and the web interface.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lab {

enum class Setting { address, port, user, pass, protocol };
inline constexpr std::array kSettings{Setting::address, Setting::port, Setting::user, Setting::pass, Setting::protocol};
const char* setting_name(Setting setting);
// The longest value a caller's answer buffer takes whole.
std::size_t setting_limit(Setting setting);

struct Settings {
    std::string address, port, user, pass, protocol;
    std::string& operator[](Setting setting);
};

using Entry = std::optional<std::string>;  // a record entry, possibly null
using Record = std::vector<Entry>;
inline constexpr std::size_t kSimEntries = 6;
inline constexpr std::size_t kInterfaceEntries = 4;

struct InventoryItem {
    std::string kind;  // "sim", "interface" or "product"
    int router;
    int key;  // SIM position or interface type
    Record entries;
};

// The store's layout: the version a store records, and the steps that
// bring a store of each earlier version up to it, the same on every kind
// of store. A store made by a newer lab is refused, not guessed at.
int schema_version();
const char* schema_step(int step);  // brings version step to step + 1

// Where this lab runs its simulated routers: the host's name and the lab
// directory. Routers simulated elsewhere are run by that lab's service.
std::string this_host();
// Whether there is a lab in the lab directory: a store file, or a store
// named in its lab.conf.
bool lab_exists();
// The store line of lab.conf as it may be shown: a password in it is
// never said back.
std::string shown_location(const std::string& location);

// The lab's store: the file lab.db (SQLite) unless lab.conf names a
// PostgreSQL server with "store = postgresql://...", which several lab
// services on several hosts share. Callers do not know which they have.
class Store {
public:
    virtual ~Store() = default;
    // Opens the lab that zvlab created, bringing an older store up to this
    // version; on failure error says why, naming the store.
    static std::unique_ptr<Store> open(std::string& error);
    // Creates the lab directory and its store, or opens them if they
    // exist; a location (postgresql://...) puts the store on that server
    // and in lab.conf. An empty one keeps what the lab has (SQLite for a new lab).
    static std::unique_ptr<Store> create(const std::string& location, std::string& error);

    // Every call that finds nothing tells apart why: failed() is true when
    // the store itself could not be read or written (damaged, not a
    // database, unreadable, full, its server down), and error() then names
    // the store and the cause; otherwise there is no such record.
    bool failed() const { return !problem_.empty(); }
    const std::string& error() const { return problem_; }

    // Access settings. Each call is one statement, so overlapping writers
    // serialise on the database's lock and no change is lost.
    virtual bool has_router(int router) = 0;
    virtual std::optional<std::string> get(int router, Setting setting) = 0;
    // Changes a setting of a router the lab has; false, and nothing stored,
    // for any other.
    virtual bool set(int router, Setting setting, const std::string& value) = 0;
    // Adds or replaces a router whose current settings and defaults are
    // both `settings`, simulated on `host` (empty for a real router). A
    // router simulated on another host is not replaced: false, and error()
    // names that host.
    virtual bool add_router(int router, const Settings& settings, const std::string& host) = 0;
    // What remote_default_conf restores; nothing for a router the lab lacks.
    virtual std::optional<Settings> defaults(int router) = 0;
    virtual bool reset_to_defaults(int router) = 0;  // false when the router has no entry
    // Whether the router is a real one, reached over SSH, rather than simulated.
    virtual bool is_real(int router) = 0;
    virtual bool set_real(int router, bool real) = 0;
    // The host that simulates the router, as add_router recorded it.
    virtual std::optional<std::string> host(int router) = 0;
    // The host that simulates the router when that is not this one, in a
    // store that several hosts share; nothing otherwise.
    std::optional<std::string> simulated_elsewhere(int router);
    virtual bool remove_router(int router) = 0;
    virtual std::vector<std::pair<int, Settings>> routers() = 0;

    // Inventory. A record is stored only for a router the lab has.
    virtual std::optional<Record> sim(int router, int position) = 0;
    virtual std::optional<Record> interface(int router, int type) = 0;
    virtual std::optional<std::string> product(int router) = 0;
    virtual bool put_sim(int router, int position, const Record& entries) = 0;
    virtual bool put_interface(int router, int type, const Record& entries) = 0;
    virtual bool put_product(int router, const std::string& product) = 0;
    virtual std::vector<InventoryItem> inventory() = 0;  // every record, by router

    // Housekeeping the service does when idle.
    virtual void checkpoint() {}

protected:
    // Whether the store is one several hosts share.
    virtual bool shared() const = 0;
    std::string problem_;
};

// The two kinds of store, for Store::open and Store::create.
std::unique_ptr<Store> open_sqlite_store(const std::string& path, bool create, std::string& error);
std::unique_ptr<Store> open_postgresql_store(const std::string& location, bool create, std::string& error);

}  // namespace lab

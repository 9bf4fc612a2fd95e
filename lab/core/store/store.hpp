// The simulated lab's store: every router's entry (its kind, the host that
// simulates it, its access settings) and the inventory, shared by the lab
// service, zvlab and the web interface. The SQL is written once, in
// store.cpp, over a small driver for each kind of database.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "status.hpp"

namespace lab {

enum class Setting { address, port, user, pass, protocol };
inline constexpr std::array kSettings{Setting::address, Setting::port, Setting::user, Setting::pass, Setting::protocol};
const char* setting_name(Setting setting);
// The longest value a caller's answer buffer takes whole.
std::size_t setting_limit(Setting setting);
// Why a router's address is none the lab can reach it at, or nothing: a
// simulated router's is an IPv4 address, a real router's an IPv4 or IPv6
// address or a host name. Checked wherever one enters the store.
std::optional<std::string> address_refused(const std::string& address, bool real);

struct Settings {
    std::string address, port, user, pass, protocol;
    std::string& operator[](Setting setting);
    const std::string& operator[](Setting setting) const;
    bool operator==(const Settings&) const = default;
    // The upload tools reach the web interface of a router whose protocol
    // is "ssh" over HTTPS, so that router's web interface serves it too.
    bool web_over_https() const { return protocol == "ssh"; }
};

// How the lab reaches a router: one it simulates, a real one over SSH, or
// a recording of either played back (lab/core/recording.hpp).
enum class RouterKind { simulated, ssh, replay };
const char* kind_name(RouterKind kind);  // as the store keeps it: "simulated", "ssh", "replay"
std::optional<RouterKind> kind_named(std::string_view name);
const char* kind_shown(RouterKind kind);  // as zvlab and the dashboard show it: "simulated", "real", "replay"
std::optional<RouterKind> kind_shown_named(std::string_view name);

// What a replayed router answers from, and how.
struct Replay {
    std::string file;         // the recording, as an absolute path; empty for the other kinds
    bool cycle = false;       // past its last answer to a request, it starts again at its first (else: the last again)
    bool miss_fails = false;  // a request it has no answer for fails (a negative result; else a positive one)
    bool operator==(const Replay&) const = default;
};

// A router's whole entry, read with one lookup.
struct RouterEntry {
    int id = 0;
    RouterKind kind = RouterKind::simulated;
    std::string host;  // the host that simulates it, as add_router recorded it; empty for ssh
    Settings settings;
    Replay replay{};
};

using Entry = std::optional<std::string>;  // a record entry, possibly null
using Record = std::vector<Entry>;
inline constexpr std::size_t kSimEntries = 6;
inline constexpr std::size_t kInterfaceEntries = 4;

// What a record is of: a SIM at a position, an interface of a type, or the
// router's product (of key 0).
enum class RecordKind { sim, interface, product };
inline constexpr RecordKind kRecordKinds[] = {RecordKind::sim, RecordKind::interface, RecordKind::product};
const char* record_kind_name(RecordKind kind);  // "sim", "interface", "product": as zvlab and the lab's files name it
std::optional<RecordKind> record_kind_named(std::string_view name);
std::size_t record_entries(RecordKind kind);   // how many entries the store keeps of such a record
const char* record_key_name(RecordKind kind);  // "position", "type"; "" for a product

struct InventoryItem {
    RecordKind kind;
    int router;
    int key;  // SIM position or interface type
    Record entries;
};

// A link between two simulated routers' interfaces, and what it does to
// the frames crossing it, alike in each direction.
struct Link {
    int id = 0;  // the store gives it
    int a = 0;
    std::string a_iface;
    int b = 0;
    std::string b_iface;
    int delay_ms = 0, jitter_ms = 0;
    int loss_ppm = 0;   // frames lost per million
    int rate_kbit = 0;  // 0: as fast as the machine goes
    bool up = true;
    bool operator==(const Link&) const = default;
};
// Why a link cannot take a router's interface: another link has it.
inline std::string on_a_link_already(int router, const std::string& iface) {
    return "router " + std::to_string(router) + "'s " + iface + " is on a link already";
}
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

class Driver;

// The lab's store: the file lab.db (SQLite) unless lab.conf names a
// PostgreSQL server with "store = postgresql://...", which several lab
// services on several hosts share. Callers do not know which they have.
//
// Every call says apart "none" from "the store failed": a Failure names
// the store and the cause (damaged, not a database, unreadable, full, its
// server down or past its deadline), or why a value was refused; a found
// nothing is an empty optional or false. Each call is one statement or one
// transaction, so overlapping writers serialise on the database's lock and
// no change is lost. A store is used by one thread at a time (StorePool
// hands several out).
class Store {
public:
    // Opens the lab that zvlab created, bringing an older store up to this
    // version.
    // `role` tells a connection of the program apart from its others, on a
    // server that shows it (the service's listener).
    static Result<std::unique_ptr<Store>> open(const std::string& role = "");
    // Creates the lab directory and its store, or opens them if they
    // exist; a location (postgresql://...) puts the store on that server
    // and in lab.conf. An empty one keeps what the lab has (SQLite for a new lab).
    static Result<std::unique_ptr<Store>> create(const std::string& location);

    explicit Store(std::unique_ptr<Driver> driver);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // The router's whole entry; nothing for a router the lab lacks.
    Result<std::optional<RouterEntry>> entry(int router);
    Result<std::vector<RouterEntry>> routers();  // every router, by id
    // Changes a setting of a router the lab has; false, and nothing stored,
    // for any other.
    Result<bool> set(int router, Setting setting, const std::string& value);
    // Adds or replaces a router whose current settings and defaults are
    // both `settings`; `host` is the host that simulates it (empty for
    // ssh). In a shared store, a router simulated on another host is not
    // replaced: the failure names that host.
    Status add_router(int router, RouterKind kind, const Settings& settings, const std::string& host,
                      const Replay& replay = {});
    // What remote_default_conf restores; nothing for a router the lab lacks.
    Result<std::optional<Settings>> defaults(int router);
    Result<bool> reset_to_defaults(int router);  // false when the router has no entry
    // The router and its records; false when there was none.
    Result<bool> remove_router(int router);

    // Inventory. A record is stored only for a router the lab has (false
    // for any other), and only when its reply fits the wire whole: a longer
    // one is refused with its limit.
    Result<std::optional<Record>> sim(int router, int position);
    Result<std::optional<Record>> interface(int router, int type);
    Result<std::optional<std::string>> product(int router);
    Result<bool> put_sim(int router, int position, const Record& entries);
    Result<bool> put_interface(int router, int type, const Record& entries);
    Result<bool> put_product(int router, const std::string& product);
    // A record of any kind: a product's text is its first entry.
    Result<bool> put(const InventoryItem& item);
    Result<std::vector<InventoryItem>> inventory();  // every record, by router

    // Links, by id. A new link gets the next id, and is stored only between
    // routers the lab has (false otherwise); a change keeps its id and
    // changes its impairment and whether it is up. False for a link the
    // lab lacks. The store holds one link for each pair of interfaces, in
    // either order: adding one that is there fails, as does a link between
    // routers that two hosts of a shared store simulate (naming both).
    Result<std::vector<Link>> links();
    Result<bool> add_link(const Link& link);
    Result<bool> change_link(const Link& link);
    Result<bool> remove_link(int id);

    // The first uid of the range this host's lab runs its routers as, in
    // a lab of root (uid_range.hpp); nothing before it has taken one.
    Result<std::optional<long long>> uid_range();
    Status set_uid_range(long long first);

    // Runs `work` on this store in one transaction: everything it stores,
    // or, when it fails (or the store does), nothing. Calls inside it are
    // part of it.
    Status transaction(const std::function<Status(Store&)>& work);

    // Housekeeping the service does when idle; the records snapshot of a
    // store of this host is written anew if the files it names changed.
    void checkpoint();

    // The records snapshot (lab/wire/snapshot.h). Every change above
    // keeps it current by itself; this writes it anew for a store of this
    // host; for a shared one, which the service's listener writes, it
    // drops one left from a store of this host.
    void refresh_snapshot();
    // The service's listener of a shared store: listens for every host's
    // changes, and tells the writers waiting which change this host's
    // snapshot holds once it is written.
    Status listen_for_changes();
    // Whether a change came within `ms`; a failure when the connection that
    // listened is gone.
    Result<bool> await_change(int ms);
    // Whether the store holds changes past `generation`; a failure when
    // the writers no longer count this listener (they gave up on it), as
    // when its connection is gone.
    Result<bool> snapshot_behind(long long generation);
    // The snapshot written, and the generation it holds.
    Result<long long> publish_snapshot();
    void stop_listening();
    // Whether the store's pages hold together: a damaged one may hide a
    // router from a lookup, or take a write that spreads the damage.
    // Every write and every lookup that finds nothing asks it first.
    Status check();
    // Whether the store is one several hosts share.
    bool shared() const;
    // The store as messages name it (a password never shown).
    const std::string& name() const;
    // The host that simulates the router when that is not this one, in a
    // store that several hosts share; nothing otherwise.
    std::optional<std::string> simulated_elsewhere(const RouterEntry& entry) const;

private:
    // The store on `driver`, brought up to this version.
    std::string range_holder() const;
    static Result<std::unique_ptr<Store>> made(Result<std::unique_ptr<Driver>> driver, bool create);
    Status migrate(bool create);
    Result<bool> put_record(const char* sql, RecordKind kind, int router, int key, const Record& entries);

    // A call that changes what the snapshot holds: in a transaction of its
    // own unless one is open, and published with it.
    Result<bool> changing(const std::function<Result<bool>()>& change);
    void mark_changed();
    Status run_transaction(const std::function<Status(Store&)>& work);
    void published(const Status& done, long long generation);
    void await_listeners(long long generation);

    std::unique_ptr<Driver> driver_;
    std::string this_host_;
    int depth_ = 0;         // transactions open
    bool changed_ = false;  // the open transaction changed what the snapshot holds
};

// A few connections to the lab's store, for a service whose requests run
// at once: a request takes one for its lookups and gives it back, so a
// slow call holds only its own request, and no lock is held across a
// round trip. Lookups and changes each have `size` leases of their own,
// for a change to a shared store holds its lease until every host's
// listener has it, up to the store's deadline: lookups never wait behind
// changes. More callers wait for a lease of theirs, up to the store's
// deadline. Every lease ends before its pool does.
class StorePool {
public:
    // Opens the first connection at once, and checks the store's pages,
    // so that a store that cannot be used is said at the start.
    static Result<std::unique_ptr<StorePool>> open(std::size_t size);
    ~StorePool();

    enum class Use { lookup, change };

    // A connection, given back when the lease goes.
    class Lease {
    public:
        Lease(Lease&& other) noexcept;
        Lease& operator=(Lease&&) = delete;
        ~Lease();
        Store& operator*() const { return *store_; }
        Store* operator->() const { return store_.get(); }

    private:
        friend class StorePool;
        Lease(StorePool* pool, std::unique_ptr<Store> store, Use use)
            : pool_(pool), store_(std::move(store)), use_(use) {}
        StorePool* pool_;
        std::unique_ptr<Store> store_;
        Use use_;
    };
    Result<Lease> acquire(Use use = Use::lookup);
    // Housekeeping on a connection nobody uses now, if there is one.
    void checkpoint();

private:
    struct State;
    explicit StorePool(std::size_t size);
    void give_back(std::unique_ptr<Store> store, std::optional<Use> use);
    std::unique_ptr<State> state_;
};

}  // namespace lab

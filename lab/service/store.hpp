// The simulated lab's store: one SQLite file with every router's access
// settings and the inventory, shared by the stand-in libraries and zvlab.
#pragma once

#include <sqlite3.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lab {

// The lab directory: $ZV_LAB_DIR, else /var/zarvel/lab.
std::string lab_dir();
// Where a simulated router keeps its own /etc and /var.
std::string router_root(int router);
// Whether the router has a root to run commands in.
bool router_has_root(int router);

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

struct Close {
    void operator()(sqlite3* db) const;
};

// The store's layout: the version a store records, and the steps that
// bring a store of each earlier version up to it. A store made by a newer
// lab is refused, not guessed at.
int schema_version();

class Store {
public:
    // Opens the lab that zvlab created, bringing an older store up to this
    // version; on failure error says why, naming the file.
    static std::optional<Store> open(std::string& error);
    // Creates the lab directory and store, or opens them if they exist.
    static std::optional<Store> create(std::string& error);

    // Every call that finds nothing tells apart why: failed() is true when
    // the store itself could not be read or written (damaged, not a
    // database, unreadable, full), and error() then names the file and
    // the cause; otherwise there is no such record.
    bool failed() const { return !problem_.empty(); }
    const std::string& error() const { return problem_; }

    // Access settings. Each call is one statement, so overlapping writers
    // serialise on the database lock and no change is lost.
    bool has_router(int router);
    std::optional<std::string> get(int router, Setting setting);
    // Changes a setting of a router the lab has; false, and nothing stored,
    // for any other.
    bool set(int router, Setting setting, const std::string& value);
    // Adds or replaces a router whose current settings and defaults are both `settings`.
    bool add_router(int router, const Settings& settings);
    bool reset_to_defaults(int router);  // false when the router has no entry
    // Whether the router is a real one, reached over SSH, rather than simulated.
    bool is_real(int router);
    bool set_real(int router, bool real);
    bool remove_router(int router);
    std::vector<std::pair<int, Settings>> routers();

    // Inventory. A record is stored only for a router the lab has.
    std::optional<Record> sim(int router, int position);
    std::optional<Record> interface(int router, int type);
    std::optional<std::string> product(int router);
    bool put_sim(int router, int position, const Record& entries);
    bool put_interface(int router, int type, const Record& entries);
    bool put_product(int router, const std::string& product);
    std::vector<InventoryItem> inventory();  // every record, by router

    // Writes what the WAL holds back into the database file as far as no
    // reader or writer is held up by it; the service does it when idle.
    void checkpoint();

private:
    Store(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
    static std::optional<Store> connect(const std::string& path, bool create, std::string& error);
    std::optional<int> user_version();
    bool migrate(bool create);
    bool exec(const char* sql);
    // Runs a prepared statement to its end; a failure is the store's.
    bool step_done(sqlite3_stmt* statement);
    // The next row, or false at the end or on a failure of the store.
    bool step_row(sqlite3_stmt* statement);
    struct Finalize {
        void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
    };
    std::unique_ptr<sqlite3_stmt, Finalize> prepare(const std::string& sql);
    bool fault();  // records the connection's error; false
    std::optional<Record> record(const char* sql, int router, int key, std::size_t entries);
    bool put_record(const char* sql, int router, int key, const Record& entries, std::size_t count);

    std::unique_ptr<sqlite3, Close> db_;
    std::string path_;
    std::string problem_;
};

}  // namespace lab

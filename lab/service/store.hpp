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

class Store {
public:
    // Opens the lab that zvlab created; on failure error says why.
    static std::optional<Store> open(std::string& error);
    // Creates the lab directory and store, or opens them if they exist.
    static std::optional<Store> create(std::string& error);

    // Access settings. Each call is one statement, so overlapping writers
    // serialise on the database lock and no change is lost.
    bool has_router(int router);
    std::optional<std::string> get(int router, Setting setting);
    bool set(int router, Setting setting, const std::string& value);
    // Adds or replaces a router whose current settings and defaults are both `settings`.
    bool add_router(int router, const Settings& settings);
    bool reset_to_defaults(int router);  // false when the router has no entry
    bool remove_router(int router);
    std::vector<std::pair<int, Settings>> routers();

    // Inventory.
    std::optional<Record> sim(int router, int position);
    std::optional<Record> interface(int router, int type);
    std::optional<std::string> product(int router);
    bool put_sim(int router, int position, const Record& entries);
    bool put_interface(int router, int type, const Record& entries);
    bool put_product(int router, const std::string& product);
    std::vector<InventoryItem> inventory();  // every record, by router

    const char* error() const { return sqlite3_errmsg(db_.get()); }

private:
    explicit Store(sqlite3* db) : db_(db) {}
    static std::optional<Store> connect(const std::string& path, bool create, std::string& error);
    bool exec(const char* sql);
    std::optional<Record> record(const char* sql, int router, int key, std::size_t entries);
    bool put_record(const char* sql, int router, int key, const Record& entries, std::size_t count);

    std::unique_ptr<sqlite3, Close> db_;
};

}  // namespace lab

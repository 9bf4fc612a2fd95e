/*
 * Keeps the lab's routers, their settings and their sim, interface and product records in one
 * SQLite database, and works out where the lab's files lie. Store::open() takes a database that is
 * there already, while Store::create() first makes the directories and the file with owner-only
 * modes; both end in connect(), which sets up the connection. After that each call prepares its
 * own statement, binds, steps and finalizes it on return. Failures come back as false, nullopt or
 * a shorter list, and the connection's deleter writes the WAL back if rows were changed.
 */
#include "store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace lab {
namespace {

// How long a statement waits for another connection's lock before it fails as busy. SQLite keeps
// this per connection, so connect() sets it each time.
constexpr int kBusyTimeoutMs = 10000;

// IF NOT EXISTS lets create run again on a lab in use without losing its rows, but it also means
// that a column added here does not reach a table that already exists. The e columns allow null,
// which is kept apart from empty text. The order of columns in the last three tables matters,
// because their inserts give values by position.
constexpr char kSchema[] = R"(
CREATE TABLE IF NOT EXISTS routers(
    id INTEGER PRIMARY KEY,
    address TEXT NOT NULL DEFAULT '', port TEXT NOT NULL DEFAULT '', user TEXT NOT NULL DEFAULT '',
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
)";

// Finalizes a statement when it leaves scope. sqlite3_close() refuses to close a connection that
// still has statements, so none may outlive its Store.
struct Finalize {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

// SQL that does not compile leaves the pointer null, so callers test the statement before they
// step it; done() makes that test itself.
Statement prepare(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr);
    return Statement(statement);
}

// Parameters count from 1, while result columns count from 0. The length is passed, so a zero byte
// does not cut the text short, and SQLITE_TRANSIENT has SQLite take its own copy, so `text` need
// not live until the step.
void bind_text(sqlite3_stmt* statement, int index, const std::string& text) {
    sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// Null is tested first, since sqlite3_column_text() gives a null pointer for it. The byte count is
// read after the text, because fetching the text may convert the value and change its length.
Entry column(sqlite3_stmt* statement, int index) {
    if (sqlite3_column_type(statement, index) == SQLITE_NULL) return std::nullopt;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, index));
    return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, index)));
}

// Runs a statement that returns no rows.
bool done(const Statement& statement) { return statement && sqlite3_step(statement.get()) == SQLITE_DONE; }

std::string store_path() { return lab_dir() + "/lab.db"; }

}  // namespace

// connect() turns off SQLite's own checkpoint at close, so this one stands in for it after writes.
// Its result is not needed: if it cannot finish, the committed changes stay in the WAL, where
// later connections still read them.
void Close::operator()(sqlite3* db) const {
    // A connection that changed the store writes its changes back into the
    // database file and empties the WAL, so that readers find it empty.
    if (sqlite3_total_changes(db) > 0)
        sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    sqlite3_close(db);
}

// Read from the environment at each call; an empty variable counts as unset. With
// ZV_LAB_DIR=/tmp/lab the store is /tmp/lab/lab.db and router 3 has its root at
// /tmp/lab/routers/3.
std::string lab_dir() {
    const char* dir = std::getenv("ZV_LAB_DIR");
    return dir && *dir ? dir : "/var/zarvel/lab";
}

std::string router_root(int router) { return lab_dir() + "/routers/" + std::to_string(router); }

bool router_has_root(int router) {
    struct stat info {};
    return stat((router_root(router) + "/etc").c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// get() and set() paste these names into their SQL, as a column cannot be a bound parameter. Each
// must therefore be a column of the routers table, and they come from this fixed list, not from
// input. The empty name for a value outside the enum makes SQL that does not compile, so the call
// fails.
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

std::size_t setting_limit(Setting setting) { return setting == Setting::port ? 8191 : 29; }

// Returns a reference into the settings, so it serves for reading and for assigning. The protocol
// case leaves the switch for the last return, which also gives every path a value to return.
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

std::optional<Store> Store::connect(const std::string& path, bool create, std::string& error) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    // The Store takes the handle before the result is checked, because SQLite usually hands one
    // out even when opening fails, and it must be closed all the same. Without SQLITE_OPEN_CREATE
    // a missing file is an error, and with NOMUTEX one connection must not be used by two threads
    // at once.
    Store store(db);
    if (rc != SQLITE_OK) {
        error = "cannot open the lab store " + path + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        return std::nullopt;
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    // Every tool call opens the store once: keep the WAL and shared-memory
    // files when it closes, and leave writing the WAL back to the writers
    // (see Close), instead of having each reader do it, with its syncs, again.
    int persist = 1;
    sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    // The journal mode cannot change to WAL inside a transaction, so it is set before BEGIN.
    // IMMEDIATE takes the write lock at once, so two creates run one after the other. The chain
    // stops at the first failure, whose message is then read; closing the connection rolls back a
    // transaction left open.
    if (create && !(store.exec("PRAGMA journal_mode=WAL") && store.exec("BEGIN IMMEDIATE") && store.exec(kSchema) &&
                    store.exec("COMMIT"))) {
        error = "cannot set up the lab store " + path + ": " + store.error();
        return std::nullopt;
    }
    return store;
}

std::optional<Store> Store::open(std::string& error) {
    const std::string path = store_path();
    if (access(path.c_str(), F_OK) != 0) {
        error = "no lab at " + lab_dir() + " (create it with: zvlab create)";
        return std::nullopt;
    }
    return connect(path, false, error);
}

std::optional<Store> Store::create(std::string& error) {
    const std::string dir = lab_dir();
    std::error_code failed;
    std::filesystem::create_directories(dir, failed);
    // The routers' roots and the service's socket are the lab owner's alone.
    for (const char* own : {"/routers", "/service"}) {
        const std::string path = dir + own;
        // A directory that is already there is fine, so create can be repeated. mkdir() leaves its
        // mode alone, which is why chmod() follows. A failure to make the lab directory itself is
        // carried in `failed` and reported in the first round.
        if (!failed && mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
            failed = std::error_code(errno, std::generic_category());
        if (failed) {
            error = "cannot create " + path + ": " + failed.message();
            return std::nullopt;
        }
        chmod(path.c_str(), 0700);
    }
    // The store holds passwords: only its owner may read it. SQLite gives
    // its WAL and shared-memory files the same mode.
    const std::string path = store_path();
    // Made here rather than by SQLite so that the file has its narrow mode from the start. An
    // empty file is a valid new database, and without O_TRUNC an existing one keeps its contents.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot create " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    fchmod(fd, 0600);
    // Closed before SQLite opens the file: closing any descriptor of a file drops the POSIX locks
    // the process holds on it.
    close(fd);
    return connect(path, true, error);
}

// Runs all the statements in the text in turn and stops at the first that fails; the schema relies
// on this.
bool Store::exec(const char* sql) { return sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

bool Store::has_router(int router) {
    const Statement statement = prepare(db_.get(), "SELECT 1 FROM routers WHERE id = ?");
    if (!statement) return false;
    sqlite3_bind_int(statement.get(), 1, router);
    return sqlite3_step(statement.get()) == SQLITE_ROW;
}

// Empty text means that the router is there with the setting empty; nullopt means that there is no
// such router or that the read failed.
std::optional<std::string> Store::get(int router, Setting setting) {
    const Statement statement =
        prepare(db_.get(), std::string("SELECT ") + setting_name(setting) + " FROM routers WHERE id = ?");
    if (!statement) return std::nullopt;
    sqlite3_bind_int(statement.get(), 1, router);
    if (sqlite3_step(statement.get()) != SQLITE_ROW) return std::nullopt;
    return column(statement.get(), 0).value_or("");
}

// Inserts or updates in one statement. For a router not yet stored, set(7, Setting::port, "22")
// adds row 7 with the other columns empty; for a stored one it changes the port alone and leaves
// the defaults as they were.
bool Store::set(int router, Setting setting, const std::string& value) {
    const std::string name = setting_name(setting);
    const Statement statement = prepare(db_.get(), "INSERT INTO routers(id, " + name + ") VALUES(?, ?) " +
                                                       "ON CONFLICT(id) DO UPDATE SET " + name + " = excluded." + name);
    if (!statement) return false;
    sqlite3_bind_int(statement.get(), 1, router);
    bind_text(statement.get(), 2, value);
    return done(statement);
}

// Parameters ?2 to ?6 are each used twice, so the settings given become both the current ones and
// the defaults. REPLACE drops an earlier row of the same id along with its old defaults, but
// leaves the router's records in the other tables.
bool Store::add_router(int router, const Settings& settings) {
    const Statement statement = prepare(db_.get(),
                                        "INSERT OR REPLACE INTO routers(id, address, port, user, pass, protocol, "
                                        "default_address, default_port, default_user, default_pass, default_protocol) "
                                        "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?2, ?3, ?4, ?5, ?6)");
    if (!statement) return false;
    sqlite3_bind_int(statement.get(), 1, router);
    bind_text(statement.get(), 2, settings.address);
    bind_text(statement.get(), 3, settings.port);
    bind_text(statement.get(), 4, settings.user);
    bind_text(statement.get(), 5, settings.pass);
    bind_text(statement.get(), 6, settings.protocol);
    return done(statement);
}

bool Store::reset_to_defaults(int router) {
    const Statement statement = prepare(db_.get(),
                                        "UPDATE routers SET address = default_address, port = default_port, "
                                        "user = default_user, pass = default_pass, protocol = default_protocol "
                                        "WHERE id = ?");
    if (!statement) return false;
    sqlite3_bind_int(statement.get(), 1, router);
    // An UPDATE that matches no row also ends in SQLITE_DONE; the count of changed rows is what
    // tells an unknown router. A row already at its defaults still counts as one.
    return done(statement) && sqlite3_changes(db_.get()) == 1;
}

// The tables have no foreign keys, so each is cleared by hand, in one transaction that leaves
// either all of the router or nothing. Removing a router that is not stored deletes no rows and
// still succeeds.
bool Store::remove_router(int router) {
    if (!exec("BEGIN IMMEDIATE")) return false;
    for (const char* sql : {"DELETE FROM routers WHERE id = ?", "DELETE FROM sims WHERE router = ?",
                            "DELETE FROM interfaces WHERE router = ?", "DELETE FROM products WHERE router = ?"}) {
        const Statement statement = prepare(db_.get(), sql);
        if (statement) sqlite3_bind_int(statement.get(), 1, router);
        if (!done(statement)) {
            exec("ROLLBACK");
            return false;
        }
    }
    return exec("COMMIT");
}

std::vector<std::pair<int, Settings>> Store::routers() {
    std::vector<std::pair<int, Settings>> all;
    const Statement statement =
        prepare(db_.get(), "SELECT id, address, port, user, pass, protocol FROM routers ORDER BY id");
    // Column 0 is the id, so setting i is in column i + 1; the SELECT must list the settings in
    // the order of kSettings. An error ends the loop as the last row does, with the rows read so
    // far.
    while (statement && sqlite3_step(statement.get()) == SQLITE_ROW) {
        Settings settings;
        for (std::size_t i = 0; i < kSettings.size(); ++i)
            settings[kSettings[i]] = column(statement.get(), static_cast<int>(i) + 1).value_or("");
        all.emplace_back(sqlite3_column_int(statement.get(), 0), settings);
    }
    return all;
}

// Reads one row by router and a second key. The SQL must take those two parameters in that order
// and select at least `entries` columns. A null column stays in the record as nullopt, so
// positions hold and the size is always `entries`.
std::optional<Record> Store::record(const char* sql, int router, int key, std::size_t entries) {
    const Statement statement = prepare(db_.get(), sql);
    if (!statement) return std::nullopt;
    sqlite3_bind_int(statement.get(), 1, router);
    sqlite3_bind_int(statement.get(), 2, key);
    if (sqlite3_step(statement.get()) != SQLITE_ROW) return std::nullopt;
    Record record;
    for (std::size_t i = 0; i < entries; ++i) record.push_back(column(statement.get(), static_cast<int>(i)));
    return record;
}

std::optional<Record> Store::sim(int router, int position) {
    return record("SELECT e0, e1, e2, e3, e4, e5 FROM sims WHERE router = ? AND position = ?", router, position,
                  kSimEntries);
}

std::optional<Record> Store::interface(int router, int type) {
    return record("SELECT e0, e1, e2, e3 FROM interfaces WHERE router = ? AND type = ?", router, type,
                  kInterfaceEntries);
}

std::optional<std::string> Store::product(int router) {
    const Statement statement = prepare(db_.get(), "SELECT product FROM products WHERE router = ?");
    if (!statement) return std::nullopt;
    sqlite3_bind_int(statement.get(), 1, router);
    if (sqlite3_step(statement.get()) != SQLITE_ROW) return std::nullopt;
    return column(statement.get(), 0);
}

// Writes a whole row: parameters 1 and 2 are the keys, and entry i goes to parameter i + 3. Too
// many entries are refused before anything is written. Because REPLACE drops the old row, a sim
// stored with two entries ends with e2 to e5 null, even if they held text before.
bool Store::put_record(const char* sql, int router, int key, const Record& entries, std::size_t count) {
    const Statement statement = prepare(db_.get(), sql);
    if (!statement || entries.size() > count) return false;
    sqlite3_bind_int(statement.get(), 1, router);
    sqlite3_bind_int(statement.get(), 2, key);
    for (std::size_t i = 0; i < entries.size(); ++i)  // entries not given stay null
        if (entries[i]) bind_text(statement.get(), static_cast<int>(i) + 3, *entries[i]);
    return done(statement);
}

bool Store::put_sim(int router, int position, const Record& entries) {
    return put_record("INSERT OR REPLACE INTO sims VALUES(?, ?, ?, ?, ?, ?, ?, ?)", router, position, entries,
                      kSimEntries);
}

bool Store::put_interface(int router, int type, const Record& entries) {
    return put_record("INSERT OR REPLACE INTO interfaces VALUES(?, ?, ?, ?, ?, ?)", router, type, entries,
                      kInterfaceEntries);
}

bool Store::put_product(int router, const std::string& product) {
    const Statement statement = prepare(db_.get(), "INSERT OR REPLACE INTO products VALUES(?, ?)");
    if (!statement) return false;
    sqlite3_bind_int(statement.get(), 1, router);
    bind_text(statement.get(), 2, product);
    return done(statement);
}

std::vector<InventoryItem> Store::inventory() {
    std::vector<InventoryItem> items;
    // Each branch is padded with nulls to the same nine columns, as UNION ALL requires. Rows sort
    // by router, then by kind in alphabetical order (interface, product, sim), then by position or
    // type; a product has no second key and gets 0.
    const char* sql =
        "SELECT 'sim', router, position, e0, e1, e2, e3, e4, e5 FROM sims "
        "UNION ALL SELECT 'interface', router, type, e0, e1, e2, e3, NULL, NULL FROM interfaces "
        "UNION ALL SELECT 'product', router, 0, product, NULL, NULL, NULL, NULL, NULL FROM products "
        "ORDER BY 2, 1, 3";
    const Statement statement = prepare(db_.get(), sql);
    while (statement && sqlite3_step(statement.get()) == SQLITE_ROW) {
        InventoryItem item{*column(statement.get(), 0),
                           sqlite3_column_int(statement.get(), 1),
                           sqlite3_column_int(statement.get(), 2),
                           {}};
        // Leaves the padding out: an interface's two trailing nulls are not entries, while nulls
        // within the count are kept as entries not set.
        const std::size_t count = item.kind == "sim" ? kSimEntries : item.kind == "interface" ? kInterfaceEntries : 1;
        for (std::size_t i = 0; i < count; ++i)
            item.entries.push_back(column(statement.get(), static_cast<int>(i) + 3));
        items.push_back(std::move(item));
    }
    return items;
}

}  // namespace lab

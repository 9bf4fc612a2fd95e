// The store on SQLite: the file lab.db in the lab directory.
#include <sqlite3.h>

#include "layout.hpp"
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

// How long a statement retries against another connection's lock before it fails as busy: 10000
// ms, ten seconds.
constexpr int kBusyTimeoutMs = 10000;

// SQLITE_TRANSIENT has SQLite copy the text at once, so the caller's string may go before the
// statement runs. Parameters count from 1, while the columns read by column() count from 0.
void bind_text(sqlite3_stmt* statement, int index, const std::string& text) {
    sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// A null column gives no value and an empty text gives "", so the two stay apart. The type is
// asked first because reading the text may convert the value, and the byte count last because it
// is that of the converted text.
Entry column(sqlite3_stmt* statement, int index) {
    if (sqlite3_column_type(statement, index) == SQLITE_NULL) return std::nullopt;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, index));
    return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, index)));
}

// A store in one file on this host, for this lab alone.
class SqliteStore : public Store {
public:
    static std::unique_ptr<Store> connect(const std::string& path, bool create, std::string& error);

    bool has_router(int router) override;
    std::optional<std::string> get(int router, Setting setting) override;
    bool set(int router, Setting setting, const std::string& value) override;
    bool add_router(int router, const Settings& settings, const std::string& host) override;
    std::optional<Settings> defaults(int router) override;
    bool reset_to_defaults(int router) override;
    bool is_real(int router) override;
    bool set_real(int router, bool real) override;
    std::optional<std::string> host(int router) override;
    bool remove_router(int router) override;
    std::vector<std::pair<int, Settings>> routers() override;
    std::optional<Record> sim(int router, int position) override;
    std::optional<Record> interface(int router, int type) override;
    std::optional<std::string> product(int router) override;
    bool put_sim(int router, int position, const Record& entries) override;
    bool put_interface(int router, int type, const Record& entries) override;
    bool put_product(int router, const std::string& product) override;
    std::vector<InventoryItem> inventory() override;
    // Writes what the WAL holds back into the database file as far as no
    // reader or writer is held up by it.
    void checkpoint() override;

protected:
    bool shared() const override { return false; }

private:
    // Takes ownership of db, which is closed with the store. The constructor is private so that a
    // store is made through connect(), which also sets the connection up and migrates the schema.
    SqliteStore(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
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
    // Null when the SQL cannot be prepared, with the reason already recorded, so callers test the
    // pointer before they bind.
    std::unique_ptr<sqlite3_stmt, Finalize> prepare(const std::string& sql);
    bool fault();  // records the connection's error; false
    std::optional<Record> record(const char* sql, int router, int key, std::size_t entries);
    bool put_record(const char* sql, int router, int key, const Record& entries, std::size_t count);

    // sqlite3_close refuses a connection that still has statements. Each method holds its
    // statement in a local variable, so it is finalized before the store can go.
    struct Close {
        void operator()(sqlite3* db) const { sqlite3_close(db); }
    };
    std::unique_ptr<sqlite3, Close> db_;
    // Kept for the error messages; the open connection does not need it.
    std::string path_;
};

}  // namespace

// Opens without SQLITE_OPEN_CREATE, so the file must exist: open_sqlite_store() has made it when
// `create` is set. SQLITE_OPEN_NOMUTEX leaves out the connection's own mutex, so two threads must
// not use one store at the same time.
std::unique_ptr<Store> SqliteStore::connect(const std::string& path, bool create, std::string& error) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    // The store takes the handle before rc is looked at, because a failed open may still give one
    // that has to be closed. It also keeps the handle open while sqlite3_errmsg reads from it
    // below.
    std::unique_ptr<SqliteStore> store(new SqliteStore(db, path));
    if (rc != SQLITE_OK) {
        error = "cannot use the lab store " + path + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        return nullptr;
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    // Every tool call opens the store once: keep the WAL and shared-memory
    // files when it closes. Writing the WAL back is left to SQLite's own
    // automatic checkpoint and to the lab service when it is idle, both
    // passive: a checkpoint that waited for the others would use up their
    // busy timeout, and a writer that gives up is a change lost.
    int persist = 1;
    sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    // WAL mode is stored in the database file, so setting it at creation is enough for later
    // connections. It comes before migrate() because the journal mode cannot be switched to WAL
    // inside a transaction.
    if ((create && !store->exec("PRAGMA journal_mode=WAL")) || !store->migrate(create)) {
        error = store->error();
        return nullptr;
    }
    return store;
}

// The number SQLite keeps in the file's header, 0 until something sets it. No value means that the
// read failed, which migrate() must not take for version 0.
std::optional<int> SqliteStore::user_version() {
    const auto statement = prepare("PRAGMA user_version");
    if (!statement || !step_row(statement.get())) return std::nullopt;
    return sqlite3_column_int(statement.get(), 0);
}

// Brings the tables from the file's version to schema_version(), step N leading from version N to
// N + 1. A file at 1 with schema_version() at 3 runs steps 1 and 2 and is then recorded as 3. A
// file already at 3 is not written to.
bool SqliteStore::migrate(bool create) {
    auto found = user_version();
    if (!found) return false;
    if (*found == 0 && !create) {
        // Before versions were recorded, a lab's store had its tables: one
        // without them lost them, and making them anew would hide that.
        const auto statement = prepare("SELECT 1 FROM sqlite_master WHERE name = 'routers'");
        if (!statement) return false;
        if (!step_row(statement.get())) {
            // step_row() returns false both for no row and for an error, so an error it has
            // recorded must not be overwritten by this message.
            if (!failed())
                problem_ =
                    "cannot use the lab store " + path_ + ": it holds no lab (damaged, or not made by zvlab create)";
            return false;
        }
    }
    if (*found < schema_version()) {
        // In one transaction, so that a lab sees the store whole in one
        // version or the other; another program may have done it meanwhile.
        if (!exec("BEGIN IMMEDIATE")) return false;
        // Read again under the write lock, since the first reading may be out of date. If two
        // programs both saw version 1 of 3, the second waits at BEGIN, finds 3 here, runs no step
        // and commits nothing new.
        found = user_version();
        bool ok = found.has_value();
        for (int step = found.value_or(0); ok && step < schema_version(); ++step) ok = exec(schema_step(step));
        if (ok && *found < schema_version())
            ok = exec(("PRAGMA user_version = " + std::to_string(schema_version())).c_str());
        if (!ok || !exec("COMMIT")) {
            // The rollback may fail too, for instance when SQLite has already ended the
            // transaction, and its message would replace the one that explains the failure.
            const std::string why = problem_;
            exec("ROLLBACK");
            problem_ = why;
            return false;
        }
    }
    // Tested after the migration and not instead of it, because the second reading may have found
    // a version that a newer program has just written.
    if (*found > schema_version()) {
        problem_ = "the lab store " + path_ + " has schema version " + std::to_string(*found) +
                   ", newer than this lab's " + std::to_string(schema_version()) +
                   ": use the lab programs that made it";
        return false;
    }
    return true;
}

std::unique_ptr<Store> open_sqlite_store(const std::string& path, bool create, std::string& error) {
    struct stat info {};
    // Only a missing file is reported as no lab. After another failure of stat, info is still all
    // zeros, so the test for an empty file does not apply and connect() reports what SQLite finds.
    if (!create && stat(path.c_str(), &info) != 0 && errno == ENOENT) {
        error = "no lab at " + LabLayout::current().dir() + " (create it with: zvlab create)";
        return nullptr;
    }
    // SQLite would take an empty file for a new store and make one: the
    // lab's routers would be gone without a word.
    if (!create && S_ISREG(info.st_mode) && info.st_size == 0) {
        error = "cannot use the lab store " + path + ": the file is empty";
        return nullptr;
    }
    // The file is opened without O_TRUNC, so a store that is already there keeps its contents, and
    // connect() migrates it like any other.
    if (create) {
        // The store holds passwords: only its owner may read it. SQLite gives
        // its WAL and shared-memory files the same mode.
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            error = "cannot create " + path + ": " + std::strerror(errno);
            return nullptr;
        }
        // The mode given to open counts only for a file it creates; this sets it on one that
        // existed before as well.
        fchmod(fd, 0600);
        // Closed before SQLite opens the file: closing any descriptor of a file drops the POSIX
        // locks that the process holds on it, including those of a connection.
        close(fd);
    }
    return SqliteStore::connect(path, create, error);
}

// sqlite3_errmsg describes the connection's latest call, so this must run before another call is
// made on it. The false it returns lets callers write `|| fault()`.
bool SqliteStore::fault() {
    problem_ = "cannot use the lab store " + path_ + ": " + sqlite3_errmsg(db_.get());
    return false;
}

// sqlite3_exec runs the statements of the text in turn and stops at the first that fails, so those
// before it have taken effect unless a transaction is rolled back.
bool SqliteStore::exec(const char* sql) {
    return sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr) == SQLITE_OK || fault();
}

std::unique_ptr<sqlite3_stmt, SqliteStore::Finalize> SqliteStore::prepare(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) fault();
    return std::unique_ptr<sqlite3_stmt, Finalize>(statement);
}

// For statements that return no rows: a row counts as a failure here.
bool SqliteStore::step_done(sqlite3_stmt* statement) { return sqlite3_step(statement) == SQLITE_DONE || fault(); }

// The end of the rows leaves problem_ untouched. Callers clear it before they start, so a false
// with no problem recorded means that there was no row.
bool SqliteStore::step_row(sqlite3_stmt* statement) {
    const int rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) fault();
    return false;
}

// False both for an unknown router and for a failed read; the problem, cleared first, tells them
// apart. The other lookups follow the same pattern.
bool SqliteStore::has_router(int router) {
    problem_.clear();
    const auto statement = prepare("SELECT 1 FROM routers WHERE id = ?");
    if (!statement) return false;
    sqlite3_bind_int(statement.get(), 1, router);
    return step_row(statement.get());
}

// A column name cannot be a bound parameter, so it comes from setting_name() and only the router
// is bound. A null column reads as "", while no value means no such router or a failure.
std::optional<std::string> SqliteStore::get(int router, Setting setting) {
    problem_.clear();
    const auto statement = prepare(std::string("SELECT ") + setting_name(setting) + " FROM routers WHERE id = ?");
    if (!statement) return std::nullopt;
    sqlite3_bind_int(statement.get(), 1, router);
    if (!step_row(statement.get())) return std::nullopt;
    return column(statement.get(), 0).value_or("");
}

// SQLite counts the rows an UPDATE matches, even where the value stays the same, so setting the
// present value again succeeds. An unknown router matches none and gives false with no problem
// recorded.
bool SqliteStore::set(int router, Setting setting, const std::string& value) {
    problem_.clear();
    const std::string name = setting_name(setting);
    const auto statement = prepare("UPDATE routers SET " + name + " = ? WHERE id = ?");
    if (!statement) return false;
    bind_text(statement.get(), 1, value);
    sqlite3_bind_int(statement.get(), 2, router);
    return step_done(statement.get()) && sqlite3_changes(db_.get()) == 1;
}

// Parameters ?2 to ?6 are each used twice, so the current settings and the defaults start out
// equal. A row that conflicts with the new one is replaced whole, with its defaults and its host.
bool SqliteStore::add_router(int router, const Settings& settings, const std::string& host) {
    problem_.clear();
    const auto statement = prepare(
        "INSERT OR REPLACE INTO routers(id, address, port, user, pass, protocol, "
        "default_address, default_port, default_user, default_pass, default_protocol, host) "
        "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?2, ?3, ?4, ?5, ?6, ?7)");
    if (!statement) return false;
    sqlite3_bind_int(statement.get(), 1, router);
    bind_text(statement.get(), 2, settings.address);
    bind_text(statement.get(), 3, settings.port);
    bind_text(statement.get(), 4, settings.user);
    bind_text(statement.get(), 5, settings.pass);
    bind_text(statement.get(), 6, settings.protocol);
    bind_text(statement.get(), 7, host);
    return step_done(statement.get());
}

std::optional<Settings> SqliteStore::defaults(int router) {
    problem_.clear();
    const auto statement = prepare(
        "SELECT default_address, default_port, default_user, default_pass, default_protocol FROM routers WHERE id = ?");
    if (!statement) return std::nullopt;
    sqlite3_bind_int(statement.get(), 1, router);
    if (!step_row(statement.get())) return std::nullopt;
    Settings settings;
    // Column i goes to kSettings[i], so the SELECT must name its columns in the order of
    // kSettings.
    for (std::size_t i = 0; i < kSettings.size(); ++i)
        settings[kSettings[i]] = column(statement.get(), static_cast<int>(i)).value_or("");
    return settings;
}

// A router whose host is null gives "", so no value is left to mean an unknown router or a
// failure.
std::optional<std::string> SqliteStore::host(int router) {
    problem_.clear();
    const auto statement = prepare("SELECT host FROM routers WHERE id = ?");
    if (!statement) return std::nullopt;
    sqlite3_bind_int(statement.get(), 1, router);
    if (!step_row(statement.get())) return std::nullopt;
    return column(statement.get(), 0).value_or("");
}

// Copies within the row in one statement, so no reader sees some settings reset and others not. An
// unknown router changes no row and gives false.
bool SqliteStore::reset_to_defaults(int router) {
    problem_.clear();
    const auto statement = prepare(
        "UPDATE routers SET address = default_address, port = default_port, "
        "user = default_user, pass = default_pass, protocol = default_protocol "
        "WHERE id = ?");
    if (!statement) return false;
    sqlite3_bind_int(statement.get(), 1, router);
    return step_done(statement.get()) && sqlite3_changes(db_.get()) == 1;
}

// Deletes from five tables in one transaction, so a router does not leave part of its records
// behind. SQLite does not nest BEGIN, so this must not be called with a transaction open. An
// unknown router deletes nothing and still succeeds.
bool SqliteStore::remove_router(int router) {
    problem_.clear();
    if (!exec("BEGIN IMMEDIATE")) return false;
    for (const char* sql : {"DELETE FROM routers WHERE id = ?", "DELETE FROM sims WHERE router = ?",
                            "DELETE FROM interfaces WHERE router = ?", "DELETE FROM products WHERE router = ?",
                            "DELETE FROM real_routers WHERE id = ?"}) {
        const auto statement = prepare(sql);
        if (statement) sqlite3_bind_int(statement.get(), 1, router);
        if (!statement || !step_done(statement.get())) {
            // Kept across the rollback, whose own error would replace it, as in migrate().
            const std::string why = problem_;
            exec("ROLLBACK");
            problem_ = why;
            return false;
        }
    }
    return exec("COMMIT");
}

// The presence of a row is the whole answer; the table is asked for no other column.
bool SqliteStore::is_real(int router) {
    problem_.clear();
    const auto statement = prepare("SELECT 1 FROM real_routers WHERE id = ?");
    if (!statement) return false;
    sqlite3_bind_int(statement.get(), 1, router);
    return step_row(statement.get());
}

// Rows changed are not counted, so marking a router that is already real, or clearing one that is
// not, succeeds as well.
bool SqliteStore::set_real(int router, bool real) {
    problem_.clear();
    const auto statement =
        prepare(real ? "INSERT OR IGNORE INTO real_routers VALUES(?)" : "DELETE FROM real_routers WHERE id = ?");
    if (!statement) return false;
    sqlite3_bind_int(statement.get(), 1, router);
    return step_done(statement.get());
}

// A failure ends the loop just as the last row does, so the list may come back short or empty.
// Only the recorded problem tells that from a full one.
std::vector<std::pair<int, Settings>> SqliteStore::routers() {
    problem_.clear();
    std::vector<std::pair<int, Settings>> all;
    const auto statement = prepare("SELECT id, address, port, user, pass, protocol FROM routers ORDER BY id");
    while (statement && step_row(statement.get())) {
        Settings settings;
        // Column 0 is the id, so setting i is read from column i + 1; the columns follow the order
        // of kSettings.
        for (std::size_t i = 0; i < kSettings.size(); ++i)
            settings[kSettings[i]] = column(statement.get(), static_cast<int>(i) + 1).value_or("");
        all.emplace_back(sqlite3_column_int(statement.get(), 0), settings);
    }
    return all;
}

// The SQL must take the router as its first parameter and the key as its second, and return at
// least `entries` columns. Null columns stay in the record as entries without a value, so
// positions do not shift.
std::optional<Record> SqliteStore::record(const char* sql, int router, int key, std::size_t entries) {
    problem_.clear();
    const auto statement = prepare(sql);
    if (!statement) return std::nullopt;
    sqlite3_bind_int(statement.get(), 1, router);
    sqlite3_bind_int(statement.get(), 2, key);
    if (!step_row(statement.get())) return std::nullopt;
    Record record;
    for (std::size_t i = 0; i < entries; ++i) record.push_back(column(statement.get(), static_cast<int>(i)));
    return record;
}

std::optional<Record> SqliteStore::sim(int router, int position) {
    return record("SELECT e0, e1, e2, e3, e4, e5 FROM sims WHERE router = ? AND position = ?", router, position,
                  kSimEntries);
}

std::optional<Record> SqliteStore::interface(int router, int type) {
    return record("SELECT e0, e1, e2, e3 FROM interfaces WHERE router = ? AND type = ?", router, type,
                  kInterfaceEntries);
}

// A null product gives no value, the same as a missing row; host() gives "" for a null instead.
std::optional<std::string> SqliteStore::product(int router) {
    problem_.clear();
    const auto statement = prepare("SELECT product FROM products WHERE router = ?");
    if (!statement) return std::nullopt;
    sqlite3_bind_int(statement.get(), 1, router);
    if (!step_row(statement.get())) return std::nullopt;
    return column(statement.get(), 0);
}

// The SQL takes the router as ?1, the key as ?2 and entry i as ?(i + 3). A record with more than
// `count` entries is refused before the database is touched, with no problem recorded. Rows that
// REPLACE removes are not counted as changes, so a new record and a replaced one both count 1.
bool SqliteStore::put_record(const char* sql, int router, int key, const Record& entries, std::size_t count) {
    problem_.clear();
    if (entries.size() > count) return false;
    const auto statement = prepare(sql);
    if (!statement) return false;
    sqlite3_bind_int(statement.get(), 1, router);
    sqlite3_bind_int(statement.get(), 2, key);
    // With a count of 6 and two entries given, ?3 and ?4 take the texts and ?5 to ?8 become null,
    // so a shorter record also clears what an older one held there.
    for (std::size_t i = 0; i < count; ++i)  // entries not given stay null
        if (i < entries.size() && entries[i])
            bind_text(statement.get(), static_cast<int>(i) + 3, *entries[i]);
        else
            sqlite3_bind_null(statement.get(), static_cast<int>(i) + 3);
    return step_done(statement.get()) && sqlite3_changes(db_.get()) == 1;
}

// The SELECT yields its row only if the router exists, so the check and the write are one
// statement and no other program can remove the router in between. For an unknown router nothing
// is inserted and the result is false. The values go in by the table's column order.
bool SqliteStore::put_sim(int router, int position, const Record& entries) {
    return put_record(
        "INSERT OR REPLACE INTO sims SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8 "
        "WHERE EXISTS(SELECT 1 FROM routers WHERE id = ?1)",
        router, position, entries, kSimEntries);
}

// Works as put_sim() does, with four entries in ?3 to ?6; kInterfaceEntries must agree with the
// parameters in the SQL.
bool SqliteStore::put_interface(int router, int type, const Record& entries) {
    return put_record(
        "INSERT OR REPLACE INTO interfaces SELECT ?1, ?2, ?3, ?4, ?5, ?6 "
        "WHERE EXISTS(SELECT 1 FROM routers WHERE id = ?1)",
        router, type, entries, kInterfaceEntries);
}

// Has no key besides the router, so it binds its two values itself instead of going through
// put_record(), but refuses an unknown router in the same way.
bool SqliteStore::put_product(int router, const std::string& product) {
    problem_.clear();
    const auto statement =
        prepare("INSERT OR REPLACE INTO products SELECT ?1, ?2 WHERE EXISTS(SELECT 1 FROM routers WHERE id = ?1)");
    if (!statement) return false;
    sqlite3_bind_int(statement.get(), 1, router);
    bind_text(statement.get(), 2, product);
    return step_done(statement.get()) && sqlite3_changes(db_.get()) == 1;
}

// Reads the three tables in one statement, so the items all belong to one state of the store.
// Shorter kinds are padded with nulls, as the parts of a UNION need equal column counts. The order
// is by router, then kind, then key: router 1's interfaces come before its product and its sims,
// and then router 2 follows.
std::vector<InventoryItem> SqliteStore::inventory() {
    problem_.clear();
    std::vector<InventoryItem> items;
    const char* sql =
        "SELECT 'sim', router, position, e0, e1, e2, e3, e4, e5 FROM sims "
        "UNION ALL SELECT 'interface', router, type, e0, e1, e2, e3, NULL, NULL FROM interfaces "
        "UNION ALL SELECT 'product', router, 0, product, NULL, NULL, NULL, NULL, NULL FROM products "
        "ORDER BY 2, 1, 3";
    const auto statement = prepare(sql);
    while (statement && step_row(statement.get())) {
        // The kind is a literal in each part of the query, so it is not null and can be
        // dereferenced.
        InventoryItem item{*column(statement.get(), 0),
                           sqlite3_column_int(statement.get(), 1),
                           sqlite3_column_int(statement.get(), 2),
                           {}};
        // Cuts off the padding: an interface row has nine columns, of which three lead and only
        // the next four are entries. A null among those four is a stored one and is kept.
        const std::size_t count = item.kind == "sim" ? kSimEntries : item.kind == "interface" ? kInterfaceEntries : 1;
        for (std::size_t i = 0; i < count; ++i)
            item.entries.push_back(column(statement.get(), static_cast<int>(i) + 3));
        items.push_back(std::move(item));
    }
    return items;
}

// A null name covers every attached database. The result is not looked at, because frames that a
// passive checkpoint cannot write back stay in the WAL for a later one.
void SqliteStore::checkpoint() {
    sqlite3_wal_checkpoint_v2(db_.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

}  // namespace lab

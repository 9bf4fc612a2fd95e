// The store on SQLite: the file lab.db in the lab directory, for this lab
// alone. Its schema version is the file's user_version.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "driver.hpp"
#include "layout.hpp"

namespace lab {
namespace {

// How long a statement waits for another program's write lock.
constexpr int kBusyTimeoutMs = 10000;

// The store's $N is SQLite's ?N: the same parameter by number.
std::string numbered(const std::string& sql) {
    std::string text = sql;
    for (std::size_t at = 0; (at = text.find('$', at)) != std::string::npos; ++at)
        if (at + 1 < text.size() && text[at + 1] >= '0' && text[at + 1] <= '9') text[at] = '?';
    return text;
}

class SqliteDriver : public Driver {
public:
    SqliteDriver(sqlite3* db, const std::string& path) : Driver(path), db_(db) {}

    Result<Rows> exec(const std::string& sql, std::span<const Param> params) override;
    Status script(const char* sql) override {
        return sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr) == SQLITE_OK ? Status() : fault();
    }
    Status begin() override { return script("BEGIN IMMEDIATE"); }
    Status commit() override { return script("COMMIT"); }
    void rollback() override { (void)script("ROLLBACK"); }

    Result<int> version() override {
        const auto found = exec("PRAGMA user_version", {});
        if (!found) return Failure{found.why()};
        return std::stoi(found->rows.at(0).at(0).value_or("0"));
    }
    Status record_version(int version) override {
        return script(("PRAGMA user_version = " + std::to_string(version)).c_str());
    }
    Result<bool> has_table(const std::string& name) override {
        const Param named[] = {name};
        const auto found = exec("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = $1", named);
        if (!found) return Failure{found.why()};
        return !found->rows.empty();
    }
    Status lock(Serial) override { return {}; }  // BEGIN IMMEDIATE holds the file's write lock
    const char* no_lab() const override { return "it holds no lab (damaged, or not made by zvlab create)"; }
    // Every page read once, without the cross-checks of the full one: a
    // few milliseconds for thousands of routers. Stops at the first fault.
    Status check() override {
        const auto found = exec("PRAGMA quick_check(1)", {});
        if (!found) return found.status();
        if (found->rows.size() == 1 && found->rows[0].at(0) == "ok") return {};
        return Driver::fault(sqlite3_errstr(SQLITE_CORRUPT));
    }
    bool shared() const override { return false; }
    // Writes what the WAL holds back into the database file as far as no
    // reader or writer is held up by it.
    void checkpoint() override {
        sqlite3_wal_checkpoint_v2(db_.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }

private:
    Failure fault() const { return Driver::fault(sqlite3_errmsg(db_.get())); }
    sqlite3_stmt* prepared(const std::string& sql);

    struct Close {
        void operator()(sqlite3* db) const { sqlite3_close(db); }
    };
    struct Finalize {
        void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
    };
    // Declared first, so that the statements are finalized before it closes.
    std::unique_ptr<sqlite3, Close> db_;
    // A service asks the same few statements over and over: each is
    // prepared once per connection.
    std::map<std::string, std::unique_ptr<sqlite3_stmt, Finalize>, std::less<>> statements_;
};

sqlite3_stmt* SqliteDriver::prepared(const std::string& sql) {
    if (const auto found = statements_.find(sql); found != statements_.end()) return found->second.get();
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_.get(), numbered(sql).c_str(), -1, &statement, nullptr) != SQLITE_OK) return nullptr;
    return statements_.emplace(sql, statement).first->second.get();
}

Result<Rows> SqliteDriver::exec(const std::string& sql, std::span<const Param> params) {
    sqlite3_stmt* statement = prepared(sql);
    if (!statement) return fault();
    // Whatever happens below, the statement is ready for its next use.
    const std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_reset)> reset(statement, &sqlite3_reset);
    sqlite3_clear_bindings(statement);
    for (int i = 0; i < static_cast<int>(params.size()); ++i) {
        const Param& param = params[static_cast<std::size_t>(i)];
        if (const auto* number = std::get_if<long long>(&param))
            sqlite3_bind_int64(statement, i + 1, *number);
        else if (const auto* text = std::get_if<std::string>(&param))
            sqlite3_bind_text(statement, i + 1, text->data(), static_cast<int>(text->size()), SQLITE_STATIC);
        else
            sqlite3_bind_null(statement, i + 1);
    }
    Rows rows;
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        Record& row = rows.rows.emplace_back();
        for (int column = 0; column < sqlite3_column_count(statement); ++column) {
            if (sqlite3_column_type(statement, column) == SQLITE_NULL) {
                row.emplace_back();
                continue;
            }
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
            row.emplace_back(std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column))));
        }
    }
    if (rc != SQLITE_DONE) return fault();
    if (!sqlite3_stmt_readonly(statement)) rows.changed = sqlite3_changes(db_.get());
    return rows;
}

Result<std::unique_ptr<Driver>> connect(const std::string& path, bool create) {
    sqlite3* db = nullptr;
    // A link in the store's place is refused, never followed.
    const int rc =
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
    auto driver = std::make_unique<SqliteDriver>(db, path);
    if (rc != SQLITE_OK)
        return Failure{"cannot use the lab store " + path + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc))};
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    // Every tool call opens the store once: keep the WAL and shared-memory
    // files when it closes. Writing the WAL back is left to SQLite's own
    // automatic checkpoint and to the lab service when it is idle, both
    // passive: a checkpoint that waited for the others would use up their
    // busy timeout, and a writer that gives up is a change lost.
    int persist = 1;
    sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    if (create)
        if (const Status wal = driver->script("PRAGMA journal_mode=WAL"); !wal) return Failure{wal.why()};
    return std::unique_ptr<Driver>(std::move(driver));
}

}  // namespace

Result<std::unique_ptr<Driver>> sqlite_driver(const std::string& path, bool create) {
    struct stat info {};
    if (!create && stat(path.c_str(), &info) != 0 && errno == ENOENT)
        return Failure{"no lab at " + LabLayout::current().dir() + " (create it with: zvlab create)"};
    // SQLite would take an empty file for a new store and make one: the
    // lab's routers would be gone without a word.
    if (!create && S_ISREG(info.st_mode) && info.st_size == 0)
        return Failure{"cannot use the lab store " + path + ": the file is empty"};
    if (create) {
        // The store holds passwords: only its owner may read it. SQLite gives
        // its WAL and shared-memory files the same mode.
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return Failure{"cannot create " + path + ": " + std::strerror(errno)};
        fchmod(fd, 0600);
        close(fd);
    }
    return connect(path, create);
}

}  // namespace lab

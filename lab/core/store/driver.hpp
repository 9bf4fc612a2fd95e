// What the store needs of a database: statements with parameters, one
// transaction at a time, and the few things the databases do their own
// way (how parameters are written, how the schema version is kept, which
// lock a migration takes). The store's SQL is written once, with $1, $2,
// ... for parameters, "user" quoted and ON CONFLICT for upserts, which
// both databases read alike.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "store.hpp"

namespace lab {

// A statement's parameter: an integer, a text, or a null text.
using Param = std::variant<std::monostate, long long, std::string>;

struct Rows {
    std::vector<Record> rows;  // each cell as text, or null
    long long changed = 0;     // the rows a write changed
};

class Driver {
public:
    virtual ~Driver() = default;

    // One statement, whose text is the lab's own and whose values all
    // come as parameters. A failure names the store and the cause.
    virtual Result<Rows> exec(const std::string& sql, std::span<const Param> params = {}) = 0;
    // Several statements without parameters: a step of the layout.
    virtual Status script(const char* sql) = 0;
    // A transaction: begin takes the database's write lock where it has one.
    virtual Status begin() = 0;
    virtual Status commit() = 0;
    virtual void rollback() = 0;

    // The schema version the store records; 0 when it records none.
    virtual Result<int> version() = 0;
    virtual Status record_version(int version) = 0;
    virtual Result<bool> has_table(const std::string& name) = 0;
    // Taken in a transaction, so that programs doing the same at once do
    // it one after the other (where begin() does not lock already): a
    // migration, done once; adding a link, whose check that neither end is
    // on a link already no index of the store makes.
    enum class Serial { schema, links };
    virtual Status lock(Serial what) = 0;
    // Why a store without the lab's tables is refused.
    virtual const char* no_lab() const = 0;
    // Whether the database's pages hold together, where a damaged one can
    // read as a row that is not there rather than fail; a server's
    // database reports its own damage with each statement.
    virtual Status check() { return {}; }

    // Notices between the lab services of a shared store: listening on a
    // channel, and waiting up to `ms` for a notice on one listened to (true
    // when one came, since the last wait included). A failure: the
    // connection that listened is gone or was made anew, and notices may
    // have been missed.
    virtual Status listen(const char* /*channel*/) { return {}; }
    virtual Result<bool> await_notice(int /*ms*/) { return false; }

    virtual bool shared() const = 0;  // several hosts use the store
    virtual void checkpoint() {}
    const std::string& name() const { return name_; }
    Failure fault(const std::string& why) const { return {"cannot use the lab store " + name_ + ": " + why}; }

protected:
    explicit Driver(std::string name) : name_(std::move(name)) {}

private:
    std::string name_;  // the store as messages show it
};

// The lab's file lab.db at `path`, made when `create` says so.
Result<std::unique_ptr<Driver>> sqlite_driver(const std::string& path, bool create);
// A database on a PostgreSQL server, at a postgresql://... location; the
// server shows the connection as the program's, with its role if any.
// The driver and libpq, with all it loads, are a module of their own
// (kPostgresqlModule), loaded by the first program that needs them: most
// commands of a lab never do.
Result<std::unique_ptr<Driver>> postgresql_driver(const std::string& location, const std::string& role = "");

// What the module is given, and its one entry point: it takes nothing of
// the program that loads it but what comes here.
struct PostgresqlOptions {
    std::string location;     // as lab.conf has it
    std::string shown;        // as messages may show it
    std::string application;  // as the server shows the connection
    std::function<long()> deadline_seconds;  // the lab's store_connect_timeout, at each connection
};
using PostgresqlEntry = Result<std::unique_ptr<Driver>> (*)(const PostgresqlOptions& options);
inline constexpr char kPostgresqlModule[] = "zv_store_postgresql.so";
inline constexpr char kPostgresqlEntry[] = "zv_postgresql_driver";

}  // namespace lab

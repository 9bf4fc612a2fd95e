// The store on a PostgreSQL server, which the lab services of several
// hosts share. Every statement is parameterized; credentials come from
// libpq's own password or service file alone.
#include <libpq-fe.h>

#include <cstdlib>
#include <mutex>

#include "settings.hpp"
#include "store.hpp"

namespace lab {
namespace {

using Params = std::vector<Entry>;

// A null connection_ is the class's sign for having no connection, so reset() both closes the old
// one and records that it is gone.
struct Finish {
    void operator()(PGconn* connection) const { PQfinish(connection); }
};
// Frees a result when its holder goes out of scope. In the code below a null Result stands for a
// failed statement.
struct Clear {
    void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, Clear>;

// Serialises the first migration of a store against other programs doing it.
constexpr char kMigrationLock[] = "SELECT pg_advisory_xact_lock(7307001)";

// libpq's text, on one line.
std::string one_line(const char* text) {
    std::string line;
    // Each newline or tab counts as a space, and a space is kept only after a non-space. "FATAL:
    // no\n\tentry\n" becomes "FATAL: no entry": the double space shrinks to one, the newline gives
    // one, the tab is dropped and the last is popped.
    for (const char* at = text ? text : ""; *at; ++at) {
        const char c = *at == '\n' || *at == '\t' ? ' ' : *at;
        if (c != ' ' || (!line.empty() && line.back() != ' ')) line += c;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

// A column name cannot be a $n parameter, so it is written into the statement. The quotes let a
// reserved word such as user serve as a column.
std::string quoted_name(Setting setting) { return std::string("\"") + setting_name(setting) + "\""; }

std::string id(int number) { return std::to_string(number); }

// Each operation hands a statement to run() and turns the result into its answer with the static
// helpers below. A failed statement counts as one without rows, so false, nullopt or an empty list
// can mean either absence or failure; problem_ tells them apart.
class PostgresqlStore : public Store {
public:
    explicit PostgresqlStore(std::string location)
        : location_(std::move(location)), shown_(shown_location(location_)) {}

    // Replaces any connection held so far. On false none is held, and problem_ has the reason.
    bool connect();
    // Brings the tables up to schema_version(). Without create, a database that has no
    // schema_version table is refused and left as it was.
    bool migrate(bool create);

    bool has_router(int router) override { return rows(run("SELECT 1 FROM routers WHERE id = $1", {id(router)})) > 0; }
    std::optional<std::string> get(int router, Setting setting) override {
        return text(run("SELECT " + quoted_name(setting) + " FROM routers WHERE id = $1", {id(router)}));
    }
    // True when the router exists, even if the value was already the same: PostgreSQL counts a
    // matched row as updated. An unknown router matches 0 rows and gives false.
    bool set(int router, Setting setting, const std::string& value) override {
        return changed(run("UPDATE routers SET " + quoted_name(setting) + " = $1 WHERE id = $2", {value, id(router)}));
    }
    bool add_router(int router, const Settings& settings, const std::string& host) override;
    std::optional<Settings> defaults(int router) override {
        return settings(
            run("SELECT default_address, default_port, default_user, default_pass, default_protocol "
                "FROM routers WHERE id = $1",
                {id(router)}));
    }
    bool reset_to_defaults(int router) override {
        return changed(
            run("UPDATE routers SET address = default_address, port = default_port, \"user\" = default_user, "
                "pass = default_pass, protocol = default_protocol WHERE id = $1",
                {id(router)}));
    }
    bool is_real(int router) override {
        return rows(run("SELECT 1 FROM real_routers WHERE id = $1", {id(router)})) > 0;
    }
    // Tests for a result, not for a changed row: marking a router that is marked already, or
    // unmarking one that is not, changes 0 rows and still succeeds.
    bool set_real(int router, bool real) override {
        return run(real ? "INSERT INTO real_routers VALUES($1) ON CONFLICT DO NOTHING"
                        : "DELETE FROM real_routers WHERE id = $1",
                   {id(router)}) != nullptr;
    }
    std::optional<std::string> host(int router) override {
        return text(run("SELECT host FROM routers WHERE id = $1", {id(router)}));
    }
    // PostgreSQL runs the deletes in the WITH part to completion although the last one does not
    // refer to them. Removing an unknown router deletes nothing and returns true.
    bool remove_router(int router) override {
        // One statement: whole or not at all.
        return run("WITH s AS (DELETE FROM sims WHERE router = $1), i AS (DELETE FROM interfaces WHERE router = $1), "
                   "p AS (DELETE FROM products WHERE router = $1), r AS (DELETE FROM real_routers WHERE id = $1) "
                   "DELETE FROM routers WHERE id = $1",
                   {id(router)}) != nullptr;
    }
    std::vector<std::pair<int, Settings>> routers() override;
    // No row gives nullopt, while a NULL column in a found row stays an empty entry of the record.
    std::optional<Record> sim(int router, int position) override {
        return record(run("SELECT e0, e1, e2, e3, e4, e5 FROM sims WHERE router = $1 AND position = $2",
                          {id(router), id(position)}));
    }
    std::optional<Record> interface(int router, int type) override {
        return record(
            run("SELECT e0, e1, e2, e3 FROM interfaces WHERE router = $1 AND type = $2", {id(router), id(type)}));
    }
    std::optional<std::string> product(int router) override {
        return text(run("SELECT product FROM products WHERE router = $1", {id(router)}));
    }
    // For an unknown router the SELECT yields no row, so nothing is inserted and the answer is
    // false. The casts state the type of $1 and $2, since attempt() declares none.
    bool put_sim(int router, int position, const Record& entries) override {
        return put(
            "INSERT INTO sims SELECT $1::integer, $2::integer, $3, $4, $5, $6, $7, $8 "
            "WHERE EXISTS(SELECT 1 FROM routers WHERE id = $1::integer) ON CONFLICT(router, position) "
            "DO UPDATE SET e0 = EXCLUDED.e0, e1 = EXCLUDED.e1, e2 = EXCLUDED.e2, e3 = EXCLUDED.e3, "
            "e4 = EXCLUDED.e4, e5 = EXCLUDED.e5",
            router, position, entries, kSimEntries);
    }
    // The statement takes $1 to $6, so kInterfaceEntries must match its four entry columns: the
    // server rejects a differing number of parameters.
    bool put_interface(int router, int type, const Record& entries) override {
        return put(
            "INSERT INTO interfaces SELECT $1::integer, $2::integer, $3, $4, $5, $6 "
            "WHERE EXISTS(SELECT 1 FROM routers WHERE id = $1::integer) ON CONFLICT(router, type) "
            "DO UPDATE SET e0 = EXCLUDED.e0, e1 = EXCLUDED.e1, e2 = EXCLUDED.e2, e3 = EXCLUDED.e3",
            router, type, entries, kInterfaceEntries);
    }
    bool put_product(int router, const std::string& product) override {
        return changed(
            run("INSERT INTO products SELECT $1::integer, $2::text "
                "WHERE EXISTS(SELECT 1 FROM routers WHERE id = $1::integer) "
                "ON CONFLICT(router) DO UPDATE SET product = EXCLUDED.product",
                {id(router), product}));
    }
    std::vector<InventoryItem> inventory() override;

protected:
    bool shared() const override { return true; }

private:
    // Runs one statement; null, with the reason in problem_, on a failure.
    // A connection the server dropped (a restart) is made anew and the
    // statement run once more: each statement here may be repeated.
    Result run(const std::string& sql, const Params& params = {});
    // One try, which adds its reason to problem_ on failure but neither clears an older one nor
    // repeats the statement. migrate() relies on that.
    Result attempt(const std::string& sql, const Params& params);
    // Returns false so that a caller can report and fail in one statement. The text names the
    // store by shown_, not by location_.
    bool fault(const std::string& why) {
        problem_ = "cannot use the lab store " + shown_ + ": " + why;
        return false;
    }
    static int rows(const Result& result) { return result ? PQntuples(result.get()) : 0; }
    // The server's count of affected rows comes as text. An upsert whose condition holds it back
    // succeeds with "0", which is no change.
    static bool changed(const Result& result) { return result && std::string(PQcmdTuples(result.get())) == "1"; }
    // Needs a non-null result and a row within it. NULL is tested first because PQgetvalue returns
    // an empty string for it, which would look like a stored empty value.
    static Entry cell(const Result& result, int row, int column) {
        if (PQgetisnull(result.get(), row, column)) return std::nullopt;
        return std::string(PQgetvalue(result.get(), row, column),
                           static_cast<std::size_t>(PQgetlength(result.get(), row, column)));
    }
    // No row gives nullopt, but a NULL in a found row gives "".
    static std::optional<std::string> text(const Result& result) {
        if (rows(result) == 0) return std::nullopt;
        return cell(result, 0, 0).value_or("");
    }
    // Column i goes to kSettings[i], so a statement read here must select its columns in the order
    // of kSettings.
    static std::optional<Settings> settings(const Result& result) {
        if (rows(result) == 0) return std::nullopt;
        Settings found;
        for (std::size_t i = 0; i < kSettings.size(); ++i)
            found[kSettings[i]] = cell(result, 0, static_cast<int>(i)).value_or("");
        return found;
    }
    static std::optional<Record> record(const Result& result) {
        if (rows(result) == 0) return std::nullopt;
        Record found;
        for (int i = 0; i < PQnfields(result.get()); ++i) found.push_back(cell(result, 0, i));
        return found;
    }
    // Entries start at $3, after the router and the key. A record of four for a sim fills $3 to $6
    // and sends NULL for $7 and $8; as the update sets every entry column, a shorter record also
    // clears what was stored there.
    bool put(const char* sql, int router, int key, const Record& entries, std::size_t count) {
        problem_.clear();
        // A record with too many entries is refused before anything is sent. problem_ is already
        // cleared, so no reason from an earlier call remains beside this false.
        if (entries.size() > count) return false;
        Params params{id(router), id(key)};
        for (std::size_t i = 0; i < count; ++i) params.push_back(i < entries.size() ? entries[i] : std::nullopt);
        return changed(run(sql, params));
    }

    // The order matters: members are initialised as declared, and shown_ is computed from
    // location_.
    std::string location_, shown_;
    std::unique_ptr<PGconn, Finish> connection_;
};

bool PostgresqlStore::connect() {
    connection_.reset();
    // The location first, expanded as libpq reads a URI; what follows it
    // overrides it. A server that does not answer is given up on in time,
    // on connecting and, over TCP, on every request; the time is what the
    // lab's settings say now, so a service takes a change at its next
    // connection.
    const long seconds = LabSettings::current()[Key::store_connect_timeout];
    // connect_timeout and keepalives_idle are in seconds, tcp_user_timeout in milliseconds: a
    // setting of 5 gives "5" and "5000".
    const std::string timeout = std::to_string(seconds), user_timeout = std::to_string(seconds * 1000);
    // Keys and values pair up by position and both end with a null pointer, so an option must be
    // added at the same place in each.
    const char* keys[] = {"dbname",          "connect_timeout",  "tcp_user_timeout",
                          "keepalives_idle", "application_name", nullptr};
    const char* values[] = {location_.c_str(), timeout.c_str(), user_timeout.c_str(),
                            timeout.c_str(),   "zvlab",         nullptr};
    // A null return means only that memory ran out. A connection that failed is still an object,
    // which holds the message and has to be closed, hence the separate status check.
    connection_.reset(PQconnectdbParams(keys, values, 1));
    if (!connection_) return fault("out of memory");
    if (PQstatus(connection_.get()) != CONNECTION_OK) {
        // The message belongs to the connection, so it is copied before reset() frees it.
        const std::string why = one_line(PQerrorMessage(connection_.get()));
        connection_.reset();
        return fault(why);
    }
    // Notices (a table that exists already) are no business of a tool's output.
    PQsetNoticeProcessor(
        connection_.get(), [](void*, const char*) {}, nullptr);
    return true;
}

Result PostgresqlStore::attempt(const std::string& sql, const Params& params) {
    if (!connection_ && !connect()) return nullptr;
    std::vector<const char*> values;
    std::vector<int> lengths;
    // The pointers lead into the strings of params, which therefore must stay unchanged until the
    // call below returns. A null pointer is sent as SQL NULL.
    for (const Entry& param : params) {
        values.push_back(param ? param->data() : nullptr);
        lengths.push_back(param ? static_cast<int>(param->size()) : 0);
    }
    // Format 0 is text, for every parameter here and, by the last argument below, for the results;
    // that is why numbers are read back with atoi.
    std::vector<int> formats(params.size(), 0);
    // Without parameters, as a script (the layout's steps are several
    // statements); the text is always the lab's own.
    Result result(params.empty() ? PQexec(connection_.get(), sql.c_str())
                                 : PQexecParams(connection_.get(), sql.c_str(), static_cast<int>(params.size()),
                                                nullptr, values.data(), lengths.data(), formats.data(), 0));
    // A null result, as when the statement could not be sent, has no status of its own and is
    // treated as a fatal error. Its message is then taken from the connection.
    const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return result;
    fault(one_line(result ? PQresultErrorMessage(result.get()) : PQerrorMessage(connection_.get())));
    // Comes after the message is read. An ordinary statement error keeps the connection; only a
    // broken one is dropped, and run() takes that as its cue to try again.
    if (PQstatus(connection_.get()) != CONNECTION_OK) connection_.reset();
    return nullptr;
}

Result PostgresqlStore::run(const std::string& sql, const Params& params) {
    problem_.clear();
    const bool was_connected = connection_ != nullptr;
    Result result = attempt(sql, params);
    // Repeats only if a connection existed before and was lost in the attempt. A rejected
    // statement leaves connection_ set, and a failed first connection had none before, so neither
    // is repeated.
    if (!result && was_connected && !connection_) {
        // Without this a successful second try would still leave the first one's reason behind.
        problem_.clear();
        result = attempt(sql, params);
    }
    return result;
}

// Each setting is stored twice, as the current value and as the default, from the same parameters
// $2 to $6. Replacing a router thus resets both.
bool PostgresqlStore::add_router(int router, const Settings& settings, const std::string& host) {
    // One statement, so that hosts adding the same router at once get one
    // router: the second finds the first's and replaces it only if it is
    // its own (or a real router, which no host runs).
    const Result added =
        run("INSERT INTO routers(id, address, port, \"user\", pass, protocol, default_address, default_port, "
            "default_user, default_pass, default_protocol, host) "
            "VALUES($1::integer, $2::text, $3::text, $4::text, $5::text, $6::text, $2, $3, $4, $5, $6, $7::text) "
            "ON CONFLICT(id) DO UPDATE SET address = EXCLUDED.address, port = EXCLUDED.port, "
            "\"user\" = EXCLUDED.\"user\", pass = EXCLUDED.pass, protocol = EXCLUDED.protocol, "
            "default_address = EXCLUDED.default_address, default_port = EXCLUDED.default_port, "
            "default_user = EXCLUDED.default_user, default_pass = EXCLUDED.default_pass, "
            "default_protocol = EXCLUDED.default_protocol, host = EXCLUDED.host "
            "WHERE routers.host = EXCLUDED.host OR routers.host = ''",
            {id(router), settings.address, settings.port, settings.user, settings.pass, settings.protocol, host});
    if (!added) return false;
    // One row means inserted or replaced. Zero rows without an error means the WHERE held the
    // update back, because the router belongs to another host.
    if (changed(added)) return true;
    // The parameter hides the method, hence this->. The lookup goes through run(), so a failure of
    // its own sets problem_ and is kept instead of the message below. If the router was removed in
    // between, "another host" stands in.
    const auto other = this->host(router);
    if (!failed())
        problem_ = "router " + id(router) + " is simulated on " + other.value_or("another host") +
                   " already (remove it there first)";
    return false;
}

std::vector<std::pair<int, Settings>> PostgresqlStore::routers() {
    std::vector<std::pair<int, Settings>> all;
    const Result result = run("SELECT id, address, port, \"user\", pass, protocol FROM routers ORDER BY id");
    for (int row = 0; row < rows(result); ++row) {
        Settings settings;
        // Column 0 is the id, so setting i is in column i + 1; the SELECT must keep the order of
        // kSettings.
        for (std::size_t i = 0; i < kSettings.size(); ++i)
            settings[kSettings[i]] = cell(result, row, static_cast<int>(i) + 1).value_or("");
        all.emplace_back(std::atoi(PQgetvalue(result.get(), row, 0)), settings);
    }
    return all;
}

std::vector<InventoryItem> PostgresqlStore::inventory() {
    std::vector<InventoryItem> items;
    // The three tables are brought to one shape of nine columns, padded with NULL, and a product
    // gets position 0. The sort is by router, then kind, then position or type.
    const Result result =
        run("SELECT 'sim'::text, router, position, e0, e1, e2, e3, e4, e5 FROM sims "
            "UNION ALL SELECT 'interface', router, type, e0, e1, e2, e3, NULL, NULL FROM interfaces "
            "UNION ALL SELECT 'product', router, 0, product, NULL, NULL, NULL, NULL, NULL FROM products "
            "ORDER BY 2, 1, 3");
    for (int row = 0; row < rows(result); ++row) {
        // The kind is a literal in each branch of the union and never NULL, so it can be
        // dereferenced.
        InventoryItem item{*cell(result, row, 0),
                           std::atoi(PQgetvalue(result.get(), row, 1)),
                           std::atoi(PQgetvalue(result.get(), row, 2)),
                           {}};
        // Leaves out the padding: an interface row has its entries in columns 3 to 6 and NULL in 7
        // and 8, and a product only uses column 3.
        const std::size_t count = item.kind == "sim" ? kSimEntries : item.kind == "interface" ? kInterfaceEntries : 1;
        for (std::size_t i = 0; i < count; ++i) item.entries.push_back(cell(result, row, static_cast<int>(i) + 3));
        items.push_back(std::move(item));
    }
    return items;
}

// Uses attempt() and not run(): a statement repeated on a new connection would run outside the
// transaction and without the lock. A connection lost midway therefore fails the whole migration.
// The lock ends with the transaction, on COMMIT or ROLLBACK.
bool PostgresqlStore::migrate(bool create) {
    // In one transaction, under a lock of the database's own, so that two
    // hosts bringing a store up at once do it once, and every lab sees it
    // whole in one version or the other.
    if (!attempt("BEGIN", {}) || !attempt(kMigrationLock, {})) return false;
    // Rolls back and keeps the reason of the failure that led here. With the connection gone there
    // is nothing to send; the server drops an open transaction with its session.
    const auto abandon = [this] {
        const std::string why = problem_;
        if (connection_) PQclear(PQexec(connection_.get(), "ROLLBACK"));
        problem_ = why;
        return false;
    };
    const Result table = attempt(
        "SELECT 1 FROM pg_tables WHERE schemaname = current_schema() AND "
        "tablename = 'schema_version'",
        {});
    if (!table) return abandon();
    int found = 0;
    if (rows(table) == 0) {
        if (!create) {
            fault("the database holds no lab (make one with: zvlab create --store)");
            return abandon();
        }
        // The row with 0 is needed because the UPDATE at the end changes an existing row and
        // inserts none. Version 0 also makes every step run.
        if (!attempt("CREATE TABLE schema_version(version INTEGER NOT NULL)", {}) ||
            !attempt("INSERT INTO schema_version VALUES(0)", {}))
            return abandon();
    } else {
        const Result version = attempt("SELECT version FROM schema_version", {});
        if (!version) return abandon();
        found = rows(version) ? std::atoi(PQgetvalue(version.get(), 0, 0)) : 0;
    }
    // Steps only lead upwards, so a store of a higher version is left untouched.
    if (found > schema_version()) {
        problem_ = "the lab store " + shown_ + " has schema version " + id(found) + ", newer than this lab's " +
                   id(schema_version()) + ": use the lab programs that made it";
        return abandon();
    }
    // Step n leads from version n to n + 1: with 2 found and 4 wanted, steps 2 and 3 run and 4 is
    // recorded. With equal versions only the COMMIT remains.
    for (int step = found; step < schema_version(); ++step)
        if (!attempt(schema_step(step), {})) return abandon();
    // Part of the same transaction as the steps, so the recorded version cannot differ from the
    // layout if a later statement fails.
    if (found < schema_version() && !attempt("UPDATE schema_version SET version = $1", {id(schema_version())}))
        return abandon();
    return attempt("COMMIT", {}) != nullptr || abandon();
}

}  // namespace

// Returns a store that is connected and migrated, or null with the reason in error. The location
// is checked before any connection is tried.
std::unique_ptr<Store> open_postgresql_store(const std::string& location, bool create, std::string& error) {
    const std::string shown = shown_location(location);
    // Passwords live in the user's password or service file, never in the
    // lab's own files or a command line: a location with one is refused.
    char* complaint = nullptr;
    // Parses the string alone and adds no defaults or environment values, so a password found
    // below was written in the location itself.
    PQconninfoOption* options = PQconninfoParse(location.c_str(), &complaint);
    if (!options) {
        error = "cannot use the lab store " + shown + ": " + one_line(complaint ? complaint : "out of memory");
        PQfreemem(complaint);
        return nullptr;
    }
    bool has_password = false;
    for (const PQconninfoOption* option = options; option->keyword; ++option)
        has_password |= std::string(option->keyword) == "password" && option->val && *option->val;
    // Freed before the decision, so that both ways out release it.
    PQconninfoFree(options);
    if (has_password) {
        error = "cannot use the lab store " + shown +
                ": a password does not belong in the lab's settings; put it in ~/.pgpass (or a service file)";
        return nullptr;
    }
    // Nor in the environment, where another process of the user may see it.
    static std::once_flag forget_environment;
    // Has to come before connect(), since libpq reads the variable when it connects. It is removed
    // for the whole process, once.
    std::call_once(forget_environment, [] { unsetenv("PGPASSWORD"); });
    auto store = std::make_unique<PostgresqlStore>(location);
    // migrate() runs only after a successful connect(). The reason is fetched while the store
    // still exists, as returning destroys it.
    if (!store->connect() || !store->migrate(create)) {
        error = store->error();
        return nullptr;
    }
    return store;
}

}  // namespace lab

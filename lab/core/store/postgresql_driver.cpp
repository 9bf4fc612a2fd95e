// The store on a PostgreSQL server, which the lab services of several
// hosts share. Every statement is parameterized; credentials come from
// libpq's own password or service file alone. Every call has a deadline,
// the lab's store_connect_timeout: the server ends a statement past it
// (statement_timeout), TCP gives up on a peer that stopped acknowledging
// (keepalives, tcp_user_timeout), and the call itself waits no longer for
// an answer over any kind of socket, a Unix one included.
#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "driver.hpp"

namespace lab {
namespace {

using Clock = std::chrono::steady_clock;

struct Finish {
    void operator()(PGconn* connection) const { PQfinish(connection); }
};
struct Clear {
    void operator()(PGresult* result) const { PQclear(result); }
};
using PgResult = std::unique_ptr<PGresult, Clear>;

// The first of the locks that serialise what Driver::Serial names.
constexpr int kFirstLock = 7307001;
constexpr unsigned kInt8 = 20, kText = 25;  // the parameters' types

// libpq's text, on one line.
std::string one_line(const char* text) {
    std::string line;
    for (const char* at = text ? text : ""; *at; ++at) {
        const char c = *at == '\n' || *at == '\t' ? ' ' : *at;
        if (c != ' ' || (!line.empty() && line.back() != ' ')) line += c;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

class PostgresqlDriver : public Driver {
public:
    explicit PostgresqlDriver(const PostgresqlOptions& options) : Driver(options.shown), options_(options) {}

    Status connect();
    // A connection the server dropped (a restart) is made anew and the
    // statement run once more, outside a transaction: each statement of
    // the store may be repeated. One past its deadline is not.
    Result<Rows> exec(const std::string& sql, std::span<const Param> params) override {
        const bool may_repeat = connection_ && !in_transaction_;
        auto done = attempt(sql.c_str(), params, false);
        if (!done && may_repeat && !connection_ && !timed_out_) done = attempt(sql.c_str(), params, false);
        return done;
    }
    Status script(const char* sql) override { return attempt(sql, {}, true).status(); }
    Status begin() override {
        const Status begun = script("BEGIN");
        in_transaction_ = begun.ok();
        return begun;
    }
    Status commit() override {
        in_transaction_ = false;
        return script("COMMIT");
    }
    void rollback() override {
        in_transaction_ = false;
        if (connection_) (void)script("ROLLBACK");
    }

    Result<int> version() override {
        const auto kept = has_table("schema_version");
        if (!kept || !*kept) return kept ? Result<int>(0) : Failure{kept.why()};
        const auto found = exec("SELECT version FROM schema_version", {});
        if (!found) return Failure{found.why()};
        return found->rows.empty() ? 0 : std::atoi(found->rows[0].at(0).value_or("0").c_str());
    }
    Status record_version(int version) override {
        const Param number[] = {static_cast<long long>(version)};
        if (const Status made = script("CREATE TABLE IF NOT EXISTS schema_version(version INTEGER NOT NULL)"); !made)
            return made;
        if (const auto cleared = exec("DELETE FROM schema_version", {}); !cleared) return cleared.status();
        return exec("INSERT INTO schema_version VALUES($1)", number).status();
    }
    Result<bool> has_table(const std::string& name) override {
        const Param named[] = {name};
        const auto found =
            exec("SELECT 1 FROM pg_tables WHERE schemaname = current_schema() AND tablename = $1", named);
        if (!found) return Failure{found.why()};
        return !found->rows.empty();
    }
    Status lock(Serial what) override {
        return script(
            ("SELECT pg_advisory_xact_lock(" + std::to_string(kFirstLock + static_cast<int>(what)) + ")").c_str());
    }
    // Once a connection: a writer listens for the listeners' answers on it
    // from its first change on.
    Status listen(const char* channel) override {
        if (connection_ && listened_ == connections_ && channel == listening_) return {};
        const Status listening = script(("LISTEN " + std::string(channel)).c_str());
        if (listening) listened_ = connections_, listening_ = channel;
        return listening;
    }
    Result<bool> await_notice(int ms) override;
    const char* no_lab() const override { return "the database holds no lab (make one with: zvlab create --store)"; }
    bool shared() const override { return true; }

private:
    Result<Rows> attempt(const char* sql, std::span<const Param> params, bool several);
    Status send(const char* sql, std::span<const Param> params, bool several);
    Result<PgResult> next_result(Clock::time_point deadline);
    // A connection that cannot be trusted any more goes, and says why.
    Failure lost(const std::string& why) {
        connection_.reset();
        in_transaction_ = false;
        return fault(why);
    }

    // Whether a notice came since the last look; every result read takes
    // them off the connection, so that none piles up and none is missed.
    bool take_notices() {
        bool came = noticed_;
        noticed_ = false;
        while (PGnotify* notice = PQnotifies(connection_.get())) {
            came = true;
            PQfreemem(notice);
        }
        return came;
    }

    const PostgresqlOptions options_;
    std::unique_ptr<PGconn, Finish> connection_;
    // Connections made so far, and the one that listens.
    unsigned long connections_ = 0, listened_ = 0;
    std::string listening_;
    bool noticed_ = false;
    long deadline_seconds_ = 0;
    bool in_transaction_ = false, timed_out_ = false;
};

Status PostgresqlDriver::connect() {
    connection_.reset();
    ++connections_;
    noticed_ = false;
    // The location first, expanded as libpq reads a URI; what follows it
    // overrides it. The deadline is what the lab's settings say now, so a
    // service takes a change at its next connection.
    deadline_seconds_ = options_.deadline_seconds();
    const std::string seconds = std::to_string(deadline_seconds_), ms = std::to_string(deadline_seconds_ * 1000);
    const std::string interval = std::to_string(std::max(1L, deadline_seconds_ / 3));
    // A transaction left open by a program that stopped holds others' writes up no longer either.
    const std::string options = "-c statement_timeout=" + ms + " -c idle_in_transaction_session_timeout=" + ms;
    const char* name = options_.application.c_str();
    const char* keys[] = {
        "dbname",           "connect_timeout",  "keepalives", "keepalives_idle",  "keepalives_interval",
        "keepalives_count", "tcp_user_timeout", "options",    "application_name", nullptr};
    const char* values[] = {options_.location.c_str(), seconds.c_str(), "1",  seconds.c_str(), interval.c_str(), "3",
                            ms.c_str(),        options.c_str(), name, nullptr};
    connection_.reset(PQconnectdbParams(keys, values, 1));
    if (!connection_) return fault("out of memory");
    if (PQstatus(connection_.get()) != CONNECTION_OK) return lost(one_line(PQerrorMessage(connection_.get())));
    // Sending never blocks either: a server that stopped reading is waited for as for its answer.
    PQsetnonblocking(connection_.get(), 1);
    // Notices (a table that exists already) are no business of a tool's output.
    PQsetNoticeProcessor(
        connection_.get(), [](void*, const char*) {}, nullptr);
    return {};
}

Status PostgresqlDriver::send(const char* sql, std::span<const Param> params, bool several) {
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<unsigned> types;
    std::vector<std::string> numbers;
    numbers.reserve(params.size());
    for (const Param& param : params) {
        const auto* number = std::get_if<long long>(&param);
        const auto* text = number ? &numbers.emplace_back(std::to_string(*number)) : std::get_if<std::string>(&param);
        values.push_back(text ? text->data() : nullptr);
        lengths.push_back(text ? static_cast<int>(text->size()) : 0);
        types.push_back(number ? kInt8 : kText);
    }
    // A layout step is several statements, sent as a script without
    // parameters; the text is always the lab's own.
    const int sent = several ? PQsendQuery(connection_.get(), sql)
                             : PQsendQueryParams(connection_.get(), sql, static_cast<int>(params.size()), types.data(),
                                                 values.data(), lengths.data(), nullptr, 0);
    if (!sent) return lost(one_line(PQerrorMessage(connection_.get())));
    return {};
}

// The next result of what was sent, or nothing once all have come.
Result<PgResult> PostgresqlDriver::next_result(Clock::time_point deadline) {
    for (;;) {
        const int flushed = PQflush(connection_.get());
        if (flushed < 0) return lost(one_line(PQerrorMessage(connection_.get())));
        if (flushed == 0 && !PQisBusy(connection_.get())) return PgResult(PQgetResult(connection_.get()));
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd wait{PQsocket(connection_.get()), static_cast<short>(POLLIN | (flushed ? POLLOUT : 0)), 0};
        const int ready = left > 0 ? poll(&wait, 1, static_cast<int>(left)) : 0;
        if (ready == 0) {
            // The backend does not run (stopped, or its host gone): a
            // cancel would not reach it either. The connection goes; the
            // next call makes another.
            timed_out_ = true;
            return lost("no answer within " + std::to_string(deadline_seconds_) + " s (store_connect_timeout)");
        }
        if (ready < 0 && errno != EINTR) return lost(std::string("poll: ") + std::strerror(errno));
        if (ready > 0 && (wait.revents & (POLLIN | POLLERR | POLLHUP)) && !PQconsumeInput(connection_.get()))
            return lost(one_line(PQerrorMessage(connection_.get())));
    }
}

Result<Rows> PostgresqlDriver::attempt(const char* sql, std::span<const Param> params, bool several) {
    timed_out_ = false;
    if (!connection_)
        if (const Status made = connect(); !made) return Failure{made.why()};
    const auto deadline = Clock::now() + std::chrono::seconds(deadline_seconds_);
    if (const Status sent = send(sql, params, several); !sent) return Failure{sent.why()};
    Rows rows;
    std::optional<Failure> failed;
    for (;;) {
        auto result = next_result(deadline);
        if (!result) return Failure{result.why()};
        PGresult* got = result->get();
        if (!got) break;
        const ExecStatusType status = PQresultStatus(got);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            if (!failed) failed = fault(one_line(PQresultErrorMessage(got)));
            continue;
        }
        for (int row = 0; row < PQntuples(got); ++row) {
            Record& record = rows.rows.emplace_back();
            for (int column = 0; column < PQnfields(got); ++column)
                record.push_back(PQgetisnull(got, row, column)
                                     ? Entry()
                                     : std::string(PQgetvalue(got, row, column),
                                                   static_cast<std::size_t>(PQgetlength(got, row, column))));
        }
        rows.changed = std::atoll(PQcmdTuples(got));
    }
    if (PQstatus(connection_.get()) != CONNECTION_OK) connection_.reset(), in_transaction_ = false;
    if (connection_) noticed_ = take_notices();
    if (failed) return *failed;
    return rows;
}

Result<bool> PostgresqlDriver::await_notice(int ms) {
    if (!connection_ || listened_ != connections_) return fault("the connection that listened is gone");
    if (take_notices()) return true;
    pollfd wait{PQsocket(connection_.get()), POLLIN, 0};
    const int ready = poll(&wait, 1, ms);
    if (ready < 0 && errno != EINTR) return lost(std::string("poll: ") + std::strerror(errno));
    if (ready > 0 && !PQconsumeInput(connection_.get())) return lost(one_line(PQerrorMessage(connection_.get())));
    if (PQstatus(connection_.get()) != CONNECTION_OK) return lost("the connection was closed");
    return take_notices();
}

}  // namespace

// The module's entry point (driver.hpp).
extern "C" __attribute__((visibility("default"))) Result<std::unique_ptr<Driver>> zv_postgresql_driver(
    const PostgresqlOptions& given) {
    const std::string& location = given.location;
    const std::string& shown = given.shown;
    // Passwords live in the user's password or service file, never in the
    // lab's own files or a command line: a location with one is refused.
    char* complaint = nullptr;
    PQconninfoOption* options = PQconninfoParse(location.c_str(), &complaint);
    if (!options) {
        const std::string why = one_line(complaint ? complaint : "out of memory");
        PQfreemem(complaint);
        return Failure{"cannot use the lab store " + shown + ": " + why};
    }
    bool has_password = false;
    for (const PQconninfoOption* option = options; option->keyword; ++option)
        has_password |= std::string(option->keyword) == "password" && option->val && *option->val;
    PQconninfoFree(options);
    if (has_password)
        return Failure{"cannot use the lab store " + shown +
                       ": a password does not belong in the lab's settings; put it in ~/.pgpass (or a service file)"};
    // Nor in the environment, where another process of the user may see it.
    static std::once_flag forget_environment;
    std::call_once(forget_environment, [] { unsetenv("PGPASSWORD"); });
    auto driver = std::make_unique<PostgresqlDriver>(given);
    if (const Status connected = driver->connect(); !connected) return Failure{connected.why()};
    return std::unique_ptr<Driver>(std::move(driver));
}

}  // namespace lab

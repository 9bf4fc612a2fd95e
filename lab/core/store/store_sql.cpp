// The store's calls and their statements, written once for every kind of
// database: the driver runs them on SQLite or PostgreSQL alike.
#include <cstdlib>
#include <string_view>

#include "driver.hpp"
#include "wire.h"

namespace lab {
namespace {

// Turns the store's calls into SQL with numbered parameters, runs them on the one driver, and
// turns rows of nullable text cells back into typed values. Lookups have three outcomes: a
// failure, an empty optional, or the value; those that go through none() or first_row() report
// nothing found only after the driver's check has passed. Writes mostly answer whether exactly one
// row changed, so false means that the router or link is not there. The router's row comes first:
// records and links are inserted only for routers that exist, and removing a router takes its
// records and links with it.
constexpr char kEntryColumns[] = R"(SELECT id, kind, host, address, port, "user", pass, protocol, )"
                                 "replay_file, replay_cycle, replay_miss_fails FROM routers";

// A column name cannot be passed as a parameter, so it is spliced into the statement. The quotes
// are needed for "user", a reserved word in PostgreSQL.
std::string column(Setting setting) { return std::string("\"") + setting_name(setting) + "\""; }

// A null cell and text that does not start with a number both read as 0, so callers cannot tell
// them from a stored 0.
long long number(const Entry& cell) { return cell ? std::atoll(cell->c_str()) : 0; }

// A row of kEntryColumns.
Result<RouterEntry> entry_of(const Driver& driver, const Record& row) {
    // Cells are read by position, so this must change together with kEntryColumns: 0 to 2 are id,
    // kind and host, 3 to 7 the settings, 8 to 10 the replay.
    RouterEntry entry;
    entry.id = static_cast<int>(number(row.at(0)));
    const auto kind = kind_named(row.at(1).value_or(""));
    // An unknown kind fails the read instead of falling back to some default. In routers() one
    // such row fails the whole list.
    if (!kind)
        return driver.fault("router " + std::to_string(entry.id) +
                            " is of a kind this lab does not know: " + row.at(1).value_or(""));
    entry.kind = *kind;
    entry.host = row.at(2).value_or("");
    // Relies on kSettings standing in the order of the columns: address, port, user, pass,
    // protocol. A setting added there without its column before replay_file would read cell 8, the
    // replay file.
    for (std::size_t i = 0; i < kSettings.size(); ++i) entry.settings[kSettings[i]] = row.at(3 + i).value_or("");
    entry.replay = {row.at(8).value_or(""), number(row.at(9)) != 0, number(row.at(10)) != 0};
    return entry;
}

// The bytes a reply of the service takes for a record: a length before each entry.
std::size_t reply_size(const Record& entries, std::size_t count) {
    // Counts a length for every entry the kind has, given or not: a sim record has six, so it
    // takes 24 bytes before any text. A null entry adds nothing beyond its length.
    std::size_t size = count * sizeof(std::uint32_t);
    for (const Entry& entry : entries) size += entry ? entry->size() : 0;
    return size;
}

// Nothing found, told apart from a damaged page, which can hide the row
// without an error.
template <typename T>
Result<std::optional<T>> none(Driver& driver) {
    if (const Status whole = driver.check(); !whole) return Failure{whole.why()};
    return std::optional<T>();
}

}  // namespace

Store::Store(std::unique_ptr<Driver> driver) : driver_(std::move(driver)), this_host_(this_host()) {}

Store::~Store() = default;

bool Store::shared() const { return driver_->shared(); }

const std::string& Store::name() const { return driver_->name(); }

Status Store::check() { return driver_->check(); }

// Gives the name of the host that simulates the router, or nothing if this lab may treat it as its
// own. An empty host counts as no other host's, the same rule that the statements of add_router
// and add_link apply.
std::optional<std::string> Store::simulated_elsewhere(const RouterEntry& entry) const {
    if (!shared() || entry.kind != RouterKind::simulated) return std::nullopt;
    if (entry.host.empty() || entry.host == this_host_) return std::nullopt;
    return entry.host;
}

Result<std::optional<RouterEntry>> Store::entry(int router) {
    const Param id[] = {router};
    const auto found = driver_->exec(std::string(kEntryColumns) + " WHERE id = $1", id);
    if (!found) return Failure{found.why()};
    // An empty result goes through none(), so a failure here can also mean a damaged store, not
    // just a failed query.
    if (found->rows.empty()) return none<RouterEntry>(*driver_);
    auto entry = entry_of(*driver_, found->rows.front());
    if (!entry) return Failure{entry.why()};
    return std::optional<RouterEntry>(std::move(*entry));
}

Result<std::vector<RouterEntry>> Store::routers() {
    const auto found = driver_->exec(std::string(kEntryColumns) + " ORDER BY id", {});
    if (!found) return Failure{found.why()};
    // Damaged cells can still read as rows: a list of every router is
    // taken only from a store whose pages all read well.
    if (const Status whole = driver_->check(); !whole) return Failure{whole.why()};
    std::vector<RouterEntry> all;
    for (const Record& row : found->rows) {
        auto entry = entry_of(*driver_, row);
        if (!entry) return Failure{entry.why()};
        all.push_back(std::move(*entry));
    }
    return all;
}

// True if the router exists, even if it already had this value, as both databases count the rows
// matched by an UPDATE. The default columns stay as they are, so reset_to_defaults can still undo
// the change.
Result<bool> Store::set(int router, Setting setting, const std::string& value) {
    return changing([&]() -> Result<bool> {
        const Param params[] = {value, router};
        const auto done = driver_->exec("UPDATE routers SET " + column(setting) + " = $1 WHERE id = $2", params);
        if (!done) return Failure{done.why()};
        return done->changed == 1;
    });
}

// Parameters 4 to 8 are used twice, for the current settings and for their defaults, so adding a
// router again also replaces the defaults that reset_to_defaults returns to. Parameter 9 is 1 for
// a store that is not shared, which makes the conflict clause's condition hold for any host.
Status Store::add_router(int router, RouterKind kind, const Settings& settings, const std::string& host,
                         const Replay& replay) {
    // One statement for the record, so that hosts adding the same router
    // at once get one router: the second finds the first's and replaces it
    // only if it is its own, or a real router's, which no host runs. A
    // store of one host's alone replaces whatever it holds.
    const Param params[] = {router,
                            kind_name(kind),
                            host,
                            settings.address,
                            settings.port,
                            settings.user,
                            settings.pass,
                            settings.protocol,
                            shared() ? 0LL : 1LL,
                            replay.file,
                            replay.cycle ? 1LL : 0LL,
                            replay.miss_fails ? 1LL : 0LL};
    return transaction([&](Store&) -> Status {
        mark_changed();
        const auto added = driver_->exec(
            R"(INSERT INTO routers(id, kind, host, address, port, "user", pass, protocol, default_address, )"
            R"(default_port, default_user, default_pass, default_protocol, replay_file, replay_cycle, replay_miss_fails) )"
            "VALUES($1, $2, $3, $4, $5, $6, $7, $8, $4, $5, $6, $7, $8, $10, $11, $12) "
            "ON CONFLICT(id) DO UPDATE SET kind = excluded.kind, host = excluded.host, "
            R"(address = excluded.address, port = excluded.port, "user" = excluded."user", pass = excluded.pass, )"
            "protocol = excluded.protocol, default_address = excluded.default_address, "
            "default_port = excluded.default_port, default_user = excluded.default_user, "
            "default_pass = excluded.default_pass, default_protocol = excluded.default_protocol, "
            "replay_file = excluded.replay_file, replay_cycle = excluded.replay_cycle, "
            "replay_miss_fails = excluded.replay_miss_fails "
            "WHERE routers.host = excluded.host OR routers.host = '' OR $9 = 1",
            params);
        if (!added) return added.status();
        // No row changes only if the conflict clause's condition turned the update down. In a
        // shared store whose row has host alpha, an add from beta matches neither alpha nor the
        // empty host, and parameter 9 is 0: the row stays and the failure names alpha.
        if (added->changed == 0) {
            const auto other = entry(router);
            if (!other) return other.status();
            return Failure{"router " + std::to_string(router) + " is simulated on " +
                           (*other ? (*other)->host : std::string("another host")) +
                           " already (remove it there first)"};
        }
        // What older labs read a router's kind from (see the layout's steps).
        const Param id[] = {router};
        // Deleted for every kind, so that a router which is no longer ssh leaves no row behind,
        // and the plain insert for an ssh one does not meet its own earlier row.
        if (const auto cleared = driver_->exec("DELETE FROM real_routers WHERE id = $1", id); !cleared)
            return cleared.status();
        if (kind == RouterKind::ssh) return driver_->exec("INSERT INTO real_routers VALUES($1)", id).status();
        return {};
    });
}

Result<std::optional<Settings>> Store::defaults(int router) {
    const Param id[] = {router};
    const auto found = driver_->exec(
        "SELECT default_address, default_port, default_user, default_pass, default_protocol FROM routers "
        "WHERE id = $1",
        id);
    if (!found) return Failure{found.why()};
    if (found->rows.empty()) return none<Settings>(*driver_);
    Settings settings;
    // The SELECT lists its columns in the order of kSettings, so both must change together. A null
    // default reads as empty text.
    for (std::size_t i = 0; i < kSettings.size(); ++i) settings[kSettings[i]] = found->rows.front().at(i).value_or("");
    return std::optional<Settings>(settings);
}

// Copies the columns within the row in one statement, so no other write can come between reading
// the defaults and setting them. Kind, host and replay are left alone.
Result<bool> Store::reset_to_defaults(int router) {
    return changing([&]() -> Result<bool> {
        const Param id[] = {router};
        const auto done = driver_->exec(
            R"(UPDATE routers SET address = default_address, port = default_port, "user" = default_user, )"
            "pass = default_pass, protocol = default_protocol WHERE id = $1",
            id);
        if (!done) return Failure{done.why()};
        return done->changed == 1;
    });
}

Result<bool> Store::remove_router(int router) {
    bool removed = false;
    const Status done = transaction([&](Store&) -> Status {
        mark_changed();
        const Param id[] = {router};
        // The router's own row must stay last, because each pass overwrites removed. With two sims
        // left but no router row, the first pass sets it to true and the last sets it back to
        // false, which is the right answer. Every statement takes the id as its only parameter,
        // the one on links using it for both ends.
        for (const char* sql : {"DELETE FROM sims WHERE router = $1", "DELETE FROM interfaces WHERE router = $1",
                                "DELETE FROM products WHERE router = $1", "DELETE FROM real_routers WHERE id = $1",
                                "DELETE FROM links WHERE a = $1 OR b = $1", "DELETE FROM routers WHERE id = $1"}) {
            const auto deleted = driver_->exec(sql, id);
            if (!deleted) return deleted.status();
            removed = deleted->changed > 0;  // the last: the router's own record
        }
        return {};
    });
    if (!done) return Failure{done.why()};
    return removed;
}

namespace {

// Takes the result by value so that the row can be moved out. Looking at only the first row is
// enough: its callers ask by a key that the upserts below treat as unique.
Result<std::optional<Record>> first_row(Driver& driver, Result<Rows> found) {
    if (!found) return Failure{found.why()};
    if (found->rows.empty()) return none<Record>(driver);
    return std::optional<Record>(std::move(found->rows.front()));
}

}  // namespace

Result<std::optional<Record>> Store::sim(int router, int position) {
    const Param key[] = {router, position};
    return first_row(*driver_,
                     driver_->exec("SELECT e0, e1, e2, e3, e4, e5 FROM sims WHERE router = $1 AND position = $2", key));
}

Result<std::optional<Record>> Store::interface(int router, int type) {
    const Param key[] = {router, type};
    return first_row(*driver_,
                     driver_->exec("SELECT e0, e1, e2, e3 FROM interfaces WHERE router = $1 AND type = $2", key));
}

Result<std::optional<std::string>> Store::product(int router) {
    const Param id[] = {router};
    const auto found = first_row(*driver_, driver_->exec("SELECT product FROM products WHERE router = $1", id));
    if (!found) return Failure{found.why()};
    // No row gives an empty optional, while a row with a null product gives empty text.
    if (!*found) return std::optional<std::string>();
    return std::optional<std::string>((**found).at(0).value_or(""));
}

// The statement must take the router as $1, the key as $2 and then one parameter for each entry of
// the kind, which makes eight for a sim and six for an interface. The answer is false if the
// router does not exist, since the statement's SELECT then yields no row.
Result<bool> Store::put_record(const char* sql, RecordKind kind, int router, int key, const Record& entries) {
    const char* what = record_kind_name(kind);
    const std::size_t count = record_entries(kind);
    // Without this the loop below would drop the surplus entries silently.
    if (entries.size() > count)
        return Failure{std::string("a ") + what + " record holds at most " + std::to_string(count) + " entries"};
    // Refused here rather than cut on its way out.
    if (reply_size(entries, count) > ZV_WIRE_MAX_PAYLOAD)
        return Failure{std::string(what) + " record longer than " +
                       std::to_string(ZV_WIRE_MAX_PAYLOAD - count * sizeof(std::uint32_t)) +
                       " bytes (its entries together)"};
    std::vector<Param> params{router, key};
    // A record is replaced whole, not merged: putting two entries over a full sim record sets e2
    // to e5 to null.
    for (std::size_t i = 0; i < count; ++i)  // entries not given stay null
        params.push_back(i < entries.size() && entries[i] ? Param(*entries[i]) : Param());
    return changing([&]() -> Result<bool> {
        const auto done = driver_->exec(sql, params);
        if (!done) return Failure{done.why()};
        return done->changed == 1;
    });
}

// The WHERE EXISTS does two things: it keeps records from routers that do not exist, and it lets
// SQLite parse the upsert, which after a SELECT without a WHERE would take ON for a join's.
Result<bool> Store::put_sim(int router, int position, const Record& entries) {
    return put_record(
        "INSERT INTO sims SELECT $1, $2, $3, $4, $5, $6, $7, $8 WHERE EXISTS(SELECT 1 FROM routers WHERE id = $1) "
        "ON CONFLICT(router, position) DO UPDATE SET e0 = excluded.e0, e1 = excluded.e1, e2 = excluded.e2, "
        "e3 = excluded.e3, e4 = excluded.e4, e5 = excluded.e5",
        RecordKind::sim, router, position, entries);
}

Result<bool> Store::put_interface(int router, int type, const Record& entries) {
    return put_record(
        "INSERT INTO interfaces SELECT $1, $2, $3, $4, $5, $6 WHERE EXISTS(SELECT 1 FROM routers WHERE id = $1) "
        "ON CONFLICT(router, type) DO UPDATE SET e0 = excluded.e0, e1 = excluded.e1, e2 = excluded.e2, "
        "e3 = excluded.e3",
        RecordKind::interface, router, type, entries);
}

Result<bool> Store::put_product(int router, const std::string& product) {
    // A product is a single text, so the whole payload is open to it and no entry lengths are
    // counted; a product of exactly the limit is accepted.
    if (product.size() > ZV_WIRE_MAX_PAYLOAD)
        return Failure{"product longer than " + std::to_string(ZV_WIRE_MAX_PAYLOAD) + " bytes"};
    const Param params[] = {router, product};
    return changing([&]() -> Result<bool> {
        const auto done = driver_->exec(
            "INSERT INTO products SELECT $1, $2 WHERE EXISTS(SELECT 1 FROM routers WHERE id = $1) "
            "ON CONFLICT(router) DO UPDATE SET product = excluded.product",
            params);
        if (!done) return Failure{done.why()};
        return done->changed == 1;
    });
}

Result<bool> Store::put(const InventoryItem& item) {
    switch (item.kind) {
    case RecordKind::sim: return put_sim(item.router, item.key, item.entries);
    case RecordKind::interface: return put_interface(item.router, item.key, item.entries);
    case RecordKind::product: break;
    }
    // The key is not used for a product, as a router has one at most. Missing or null text is
    // stored as empty text.
    return put_product(item.router, item.entries.empty() ? "" : item.entries.front().value_or(""));
}

Result<std::vector<InventoryItem>> Store::inventory() {
    // All three parts must give nine columns, so the shorter kinds are padded with nulls. The cast
    // settles the first column as text for the bare literals below it. Rows come by router, then
    // by kind name (interface, product, sim), then by key.
    const auto found = driver_->exec(
        "SELECT CAST('sim' AS TEXT), router, position, e0, e1, e2, e3, e4, e5 FROM sims "
        "UNION ALL SELECT 'interface', router, type, e0, e1, e2, e3, NULL, NULL FROM interfaces "
        "UNION ALL SELECT 'product', router, 0, product, NULL, NULL, NULL, NULL, NULL FROM products "
        "ORDER BY 2, 1, 3",
        {});
    if (!found) return Failure{found.why()};
    std::vector<InventoryItem> items;
    for (const Record& row : found->rows) {
        InventoryItem item{record_kind_named(row.at(0).value_or("")).value_or(RecordKind::product),
                           static_cast<int>(number(row.at(1))),
                           static_cast<int>(number(row.at(2))),
                           {}};
        const std::size_t count = record_entries(item.kind);
        // Takes only as many cells as the kind has entries, which drops the padding: cells 3 to 8
        // for a sim, 3 to 6 for an interface.
        item.entries.assign(row.begin() + 3, row.begin() + 3 + static_cast<std::ptrdiff_t>(count));
        items.push_back(std::move(item));
    }
    return items;
}

// A store of one lab's own is that lab's wherever its directory goes (a
// copy keeps what it had, and finds its files' former uids there); a
// shared one holds a range for each host's lab.
std::string Store::range_holder() const { return shared() ? this_host_ : ""; }

// An empty optional means no row for this holder. claim_uid_range then looks for a range to take,
// and first_router_uid falls back to router_uid_base.
Result<std::optional<long long>> Store::uid_range() {
    const Param host[] = {range_holder()};
    const auto found = driver_->exec("SELECT first_uid FROM uid_ranges WHERE host = $1", host);
    if (!found) return Failure{found.why()};
    if (found->rows.empty()) return std::optional<long long>();
    return std::optional<long long>(number(found->rows.front().at(0)));
}

// claim_uid_range calls this only after it has tried to hand the routers' files over. Until then
// the store still names the former range, so a start after an interrupted move knows where to look
// for them.
Status Store::set_uid_range(long long first) {
    const Param params[] = {range_holder(), first};
    return driver_
        ->exec("INSERT INTO uid_ranges VALUES($1, $2) ON CONFLICT(host) DO UPDATE SET first_uid = excluded.first_uid",
               params)
        .status();
}

namespace {

// For statements that pick a link by its id: true if the link was there, false if not, and neither
// is a failure.
Result<bool> one_changed(Result<Rows> done) {
    if (!done) return Failure{done.why()};
    return done->changed == 1;
}

}  // namespace

Result<std::vector<Link>> Store::links() {
    const auto found = driver_->exec(
        "SELECT id, a, a_iface, b, b_iface, delay_ms, jitter_ms, loss_ppm, rate_kbit, up FROM links ORDER BY id", {});
    if (!found) return Failure{found.why()};
    std::vector<Link> all;
    for (const Record& row : found->rows) {
        // Columns are read by their place in the SELECT above, and a null number becomes 0.
        const auto at = [&](std::size_t column) { return static_cast<int>(number(row.at(column))); };
        all.push_back({at(0), at(1), row.at(2).value_or(""), at(3), row.at(4).value_or(""), at(5), at(6), at(7), at(8),
                       at(9) != 0});
    }
    return all;
}

Result<bool> Store::add_link(const Link& link) {
    // The order matters: each end is a router followed by its interface, so that the loop below
    // can pass either pair on its own as $1 and $2.
    const Param params[] = {link.a,         link.a_iface,  link.b,         link.b_iface,        link.delay_ms,
                            link.jitter_ms, link.loss_ppm, link.rate_kbit, link.up ? 1LL : 0LL, shared() ? 1LL : 0LL};
    // Under a lock of every lab's, so that labs putting one interface on
    // links at once put it on one: the check of each end and the insert
    // are one step. A router of another host takes no link (nothing
    // carries frames between hosts), and a router recorded before hosts
    // were takes one with any.
    bool added = false;
    const Status done = transaction([&](Store&) -> Status {
        // Taken before the first look at the links. Otherwise two labs could both find an
        // interface free and both insert. It also keeps two inserts from working out the same id.
        if (const Status locked = driver_->lock(Driver::Serial::links); !locked) return locked;
        for (const std::span<const Param> end : {std::span(params, 2), std::span(params + 2, 2)}) {
            // An interface can be recorded at either end of a link, so both sides are compared.
            const auto taken =
                driver_->exec("SELECT 1 FROM links WHERE (a = $1 AND a_iface = $2) OR (b = $1 AND b_iface = $2)", end);
            if (!taken) return taken.status();
            if (!taken->rows.empty())
                return Failure{
                    on_a_link_already(static_cast<int>(std::get<long long>(end[0])), std::get<std::string>(end[1]))};
        }
        // The id is one above the highest: 1 in an empty table, 6 after 1, 2 and 5. If the highest
        // link is removed, its id is given out again. The join of ra and rb yields one row if both
        // routers exist and their hosts agree, and none otherwise. Parameter 10 is 0 for a store
        // that is not shared, which skips the comparison of hosts.
        const auto inserted = driver_->exec(
            "INSERT INTO links SELECT COALESCE((SELECT MAX(id) FROM links), 0) + 1, "
            "$1, $2, $3, $4, $5, $6, $7, $8, $9 FROM routers AS ra, routers AS rb WHERE ra.id = $1 AND rb.id = $3 "
            "AND ($10 = 0 OR ra.host = rb.host OR ra.host = '' OR rb.host = '')",
            params);
        if (!inserted) return inserted.status();
        // Nothing inserted has two causes, a router that does not exist or routers on different
        // hosts. The rows are read again to tell them apart: the first ends as false, the second
        // as a failure.
        if ((added = inserted->changed == 1)) return {};
        const auto a = entry(link.a);
        // If reading the first router failed, b takes over that failure, so the one test below
        // covers both reads.
        const auto b = a ? entry(link.b) : a;
        if (!b) return b.status();
        // Repeats the host condition of the insert and has to change with it, or a refused link
        // would be reported as a missing router.
        if (*a && *b && shared() && (**a).host != (**b).host && !(**a).host.empty() && !(**b).host.empty())
            return Failure{"router " + std::to_string(link.a) + " is simulated on " + (**a).host + " and router " +
                           std::to_string(link.b) + " on " + (**b).host + ": a link joins routers of one host"};
        return {};  // a router the lab lacks
    });
    if (!done) return Failure{done.why()};
    return added;
}

// Only the delay, jitter, loss, rate and up state are written. The ends in the given link are
// ignored; moving a link means removing it and adding it again, which goes through the checks of
// add_link.
Result<bool> Store::change_link(const Link& link) {
    const Param params[] = {link.id, link.delay_ms, link.jitter_ms, link.loss_ppm, link.rate_kbit, link.up ? 1LL : 0LL};
    return one_changed(driver_->exec(
        "UPDATE links SET delay_ms = $2, jitter_ms = $3, loss_ppm = $4, rate_kbit = $5, up = $6 WHERE id = $1",
        params));
}

Result<bool> Store::remove_link(int id) {
    const Param params[] = {id};
    return one_changed(driver_->exec("DELETE FROM links WHERE id = $1", params));
}

}  // namespace lab

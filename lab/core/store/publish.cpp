// A change published: the store's transactions, and the records snapshot
// each change leaves current before it is answered (lab/wire/snapshot.h).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>

#include "driver.hpp"
#include "settings.hpp"
#include "snapshot.hpp"

namespace lab {
namespace {

// Each change to what the snapshot holds, with its generation; and each
// snapshot a listener has written.
constexpr char kChanged[] = "zv_lab_changed";
constexpr char kSeen[] = "zv_lab_seen";
// How long a writer waits between looks at the listeners, should a notice be missed.
constexpr int kLookMs = 50;

// A writer took this host off the listeners: its snapshot was behind past the deadline.
Failure given_up() { return Failure{"the writers gave up waiting for this host's snapshot"}; }

long long first_number(const Result<Rows>& rows) {
    if (!rows || rows->rows.empty() || rows->rows[0].empty() || !rows->rows[0][0]) return 0;
    return std::atoll(rows->rows[0][0]->c_str());
}

}  // namespace

Status Store::transaction(const std::function<Status(Store&)>& work) {
    if (depth_ > 0) return work(*this);  // part of the one open
    // Writers of this host's store take the snapshot's lock before the
    // database's own, so the last of them to commit writes it last.
    std::optional<SnapshotLock> lock;
    if (!shared()) lock.emplace();
    long long generation = 0;
    const Status done = run_transaction([&](Store& store) -> Status {
        if (const Status worked = work(store); !worked) return worked;
        if (!changed_) return {};
        // Told to the other hosts' listeners once committed.
        const auto counted = driver_->exec(shared() ? "UPDATE generation SET n = n + 1 RETURNING n, pg_notify('" +
                                                          std::string(kChanged) + "', CAST(n AS TEXT))"
                                                    : std::string("UPDATE generation SET n = n + 1 RETURNING n"));
        if (!counted) return counted.status();
        generation = first_number(counted);
        return {};
    });
    if (changed_) {
        changed_ = false;
        published(done, generation);
    }
    return done;
}

Status Store::run_transaction(const std::function<Status(Store&)>& work) {
    if (const Status begun = driver_->begin(); !begun) return begun;
    // Whatever way work ends, the transaction is done with: an exception
    // leaves nothing stored either.
    struct Open {
        Store& store;
        bool done = false;
        explicit Open(Store& s) : store(s) { ++store.depth_; }
        ~Open() {
            --store.depth_;
            if (!done) store.driver_->rollback();
        }
    } open(*this);
    // Under the write lock, so that nothing comes between the check and the write.
    if (const Status whole = driver_->check(); !whole) return whole;
    if (const Status worked = work(*this); !worked) return worked;
    open.done = true;
    const Status committed = driver_->commit();
    if (!committed) driver_->rollback();
    return committed;
}

Result<bool> Store::changing(const std::function<Result<bool>()>& change) {
    bool changed = false;
    const Status done = transaction([&](Store&) -> Status {
        mark_changed();
        const auto result = change();
        if (!result) return result.status();
        changed = *result;
        return {};
    });
    if (!done) return Failure{done.why()};
    return changed;
}

// Before the first write: a writer that dies before its snapshot is in
// place leaves none, never a stale one.
void Store::mark_changed() {
    if (!changed_ && !shared()) drop_snapshot();
    changed_ = true;
}

void Store::published(const Status& done, long long generation) {
    // Written even when the change failed, for the one dropped before it.
    if (!shared()) {
        // The WAL written back first, passively, so that the next program's
        // first connection has a few frames to read rather than every one
        // since the lab began.
        driver_->checkpoint();
        (void)write_snapshot(*this, generation);
        return;
    }
    if (done) await_listeners(generation);
}

// Until every listening host's snapshot holds the change, or the store's
// deadline passes; a host whose listener's connection is gone is not
// waited for, as its service dropped its snapshot. A host still behind at
// the deadline is taken off the listeners, so that no writer after waits
// for it: its service lets its snapshot go stale by itself (listener.hpp)
// and listens anew once it hears from the server again.
void Store::await_listeners(long long generation) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(LabSettings::current()[Key::store_connect_timeout]);
    (void)driver_->listen(kSeen);
    // A backend that took a dead listener's pid after a restart is no listener.
    const Param changed[] = {generation, "% " + std::string(kListenerRole)};
    for (;;) {
        const auto behind = driver_->exec(
            "SELECT COUNT(*) FROM snapshot_listeners WHERE seen < $1 AND pid IN "
            "(SELECT pid FROM pg_stat_activity WHERE application_name LIKE $2)",
            changed);
        if (!behind || first_number(behind) == 0) return;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            // Not a row a stopped listener's backend holds: that would be
            // waited for as long again.
            (void)driver_->exec(
                "DELETE FROM snapshot_listeners WHERE host IN (SELECT host FROM snapshot_listeners "
                "WHERE seen < $1 FOR UPDATE SKIP LOCKED)",
                std::span(changed, 1));
            return;
        }
        (void)driver_->await_notice(static_cast<int>(std::min<long long>(left, kLookMs)));
    }
}

void Store::checkpoint() {
    if (shared()) return driver_->checkpoint();
    // A writer holding the lock writes the snapshot itself: the service's
    // idle round does not wait for it.
    const SnapshotLock lock(false);
    if (!lock.held()) return;
    driver_->checkpoint();
    if (!snapshot_current()) {
        (void)write_snapshot(*this, first_number(driver_->exec("SELECT n FROM generation", {})));
    }
}

void Store::refresh_snapshot() {
    if (shared()) return drop_other_snapshot();
    const SnapshotLock lock;
    (void)write_snapshot(*this, first_number(driver_->exec("SELECT n FROM generation", {})));
}

Status Store::listen_for_changes() {
    if (const Status listening = driver_->listen(kChanged); !listening) return listening;
    const Param host[] = {this_host_};
    return driver_
        ->exec("INSERT INTO snapshot_listeners(host, pid, seen) VALUES($1, pg_backend_pid(), 0) "
               "ON CONFLICT(host) DO UPDATE SET pid = excluded.pid, seen = 0",
               host)
        .status();
}

Result<bool> Store::await_change(int ms) { return driver_->await_notice(ms); }

Result<bool> Store::snapshot_behind(long long generation) {
    const Param host[] = {this_host_};
    const auto found = driver_->exec(
        "SELECT (SELECT n FROM generation), (SELECT seen FROM snapshot_listeners WHERE "
        "host = $1 AND pid = pg_backend_pid())",
        host);
    if (!found) return Failure{found.why()};
    const Record& row = found->rows.at(0);
    if (!row.at(1)) return given_up();
    return first_number(found) != generation;
}

// The generation first: what the snapshot holds is at least as new.
Result<long long> Store::publish_snapshot() {
    const auto counted = driver_->exec("SELECT n FROM generation", {});
    if (!counted) return Failure{counted.why()};
    const long long generation = first_number(counted);
    if (const Status written = write_snapshot(*this, generation); !written) return Failure{written.why()};
    const Param seen[] = {generation, this_host_};
    const std::string tell =
        "UPDATE snapshot_listeners SET seen = $1 WHERE host = $2 AND pid = pg_backend_pid() "
        "RETURNING pg_notify('" +
        std::string(kSeen) + "', '')";
    const auto told = driver_->exec(tell, seen);
    if (!told) return Failure{told.why()};
    if (told->changed == 0) return given_up();
    return generation;
}

void Store::stop_listening() {
    const Param host[] = {this_host_};
    (void)driver_->exec("DELETE FROM snapshot_listeners WHERE host = $1 AND pid = pg_backend_pid()", host);
}

}  // namespace lab

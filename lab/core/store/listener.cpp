#include "listener.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "layout.hpp"
#include "settings.hpp"
#include "snapshot.h"
#include "snapshot.hpp"
#include "store.hpp"

namespace lab {
namespace {

// How often the listener looks whether the service stops, how long it
// waits before it connects again to a store it lost, and how often at
// most it asks the store whether its snapshot is behind.
constexpr int kWakeMs = 100;
constexpr int kRetryMs = 500;
constexpr std::int64_t kLookNs = 1'000'000'000;

// The clock ZV_SNAPSHOT_LIVE is read against: it goes on while the host sleeps.
std::int64_t now_ns() {
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

SnapshotListener::SnapshotListener() : thread_([this] { run(); }) {}

SnapshotListener::~SnapshotListener() {
    {
        const std::lock_guard lock(mutex_);
        stop_ = true;
    }
    told_.notify_all();
    thread_.join();
}

bool SnapshotListener::stopped_within(int ms) {
    std::unique_lock lock(mutex_);
    return told_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stop_; });
}

void SnapshotListener::vouch(long long generation, std::int64_t until) {
    const zv_snapshot_live live{generation, until, ZV_SNAPSHOT_LIVE_CHECK ^ generation ^ until};
    (void)!pwrite(live_, &live, sizeof live, 0);
}

void SnapshotListener::run() {
    // A snapshot left by a service that died is not this one's to vouch for.
    drop_snapshot();
    live_ = open(LabLayout::current().snapshot_live().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (live_ < 0) return;  // no lock to hold, so no snapshot either: the lookups ask the service
    while (flock(live_, LOCK_EX) != 0 && errno == EINTR) {
    }
    (void)!ftruncate(live_, 0);  // nor what it vouched for
    for (;;) {
        auto store = Store::open(kListenerRole);
        if (store && serve(**store)) break;
        drop_snapshot();
        if (stopped_within(kRetryMs)) break;
    }
    drop_snapshot();
    close(live_);
}

// Until the service stops (true) or the connection is lost (false). Each
// round asks the store, and what it answers holds for the snapshot as of
// the moment the round began.
bool SnapshotListener::serve(Store& store) {
    if (!store.listen_for_changes()) return false;
    const std::int64_t deadline = LabSettings::current()[Key::store_connect_timeout] * 1'000'000'000LL;
    const std::int64_t look = std::min(kLookNs, deadline / 4);
    long long published = 0;
    for (bool changed = true;;) {
        const std::int64_t asked = now_ns();
        if (!changed) {
            const auto behind = store.snapshot_behind(published);
            if (!behind) return false;
            changed = *behind;
        }
        if (changed) {
            const auto generation = store.publish_snapshot();
            if (!generation) return false;
            published = *generation;
        }
        vouch(published, asked + deadline);
        do {
            if (stopped_within(0)) {
                drop_snapshot();
                store.stop_listening();
                return true;
            }
            const auto came = store.await_change(kWakeMs);
            if (!came) return false;
            changed = *came;
        } while (!changed && now_ns() < asked + look);
    }
}

}  // namespace lab

#include "listener.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "layout.hpp"
#include "snapshot.hpp"
#include "store.hpp"

namespace lab {
namespace {

// How often the listener looks whether the service stops, and how long it
// waits before it connects again to a store it lost.
constexpr int kWakeMs = 100;
constexpr int kRetryMs = 500;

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

void SnapshotListener::run() {
    // A snapshot left by a service that died is not this one's to vouch for.
    drop_snapshot();
    live_ = open(LabLayout::current().snapshot_live().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (live_ < 0) return;  // no lock to hold, so no snapshot either: the lookups ask the service
    while (flock(live_, LOCK_EX) != 0 && errno == EINTR) {
    }
    for (;;) {
        auto store = Store::open(kListenerRole);
        if (store && serve(**store)) break;
        drop_snapshot();
        if (stopped_within(kRetryMs)) break;
    }
    drop_snapshot();
    close(live_);
}

// Until the service stops (true) or the connection is lost (false).
bool SnapshotListener::serve(Store& store) {
    if (!store.listen_for_changes()) return false;
    for (bool changed = true;;) {
        if (changed && !store.publish_snapshot()) return false;
        if (stopped_within(0)) {
            drop_snapshot();
            store.stop_listening();
            return true;
        }
        const auto came = store.await_change(kWakeMs);
        if (!came) return false;
        changed = *came;
    }
}

}  // namespace lab

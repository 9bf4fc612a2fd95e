// The records snapshot that the lookups read without asking the service
// (lab/wire/snapshot.h says how it is kept current): written from a store
// by whichever program changed it, or by the service listening to a store
// several hosts share.
#pragma once

#include <string>

#include "status.hpp"
#include "store.hpp"

namespace lab {

// The snapshot writers' lock of the lab, held from before a change's
// transaction until its snapshot is in place; none when the lab has no
// service directory yet.
class SnapshotLock {
public:
    // `wait`: for the lock; otherwise held() says whether it was free.
    explicit SnapshotLock(bool wait = true);
    ~SnapshotLock();
    bool held() const { return held_; }
    SnapshotLock(const SnapshotLock&) = delete;
    SnapshotLock& operator=(const SnapshotLock&) = delete;

private:
    int fd_;
    bool held_ = false;
};

// The role of the service listener's connection, as the server shows it.
inline constexpr char kListenerRole[] = "listener";

// The lab's snapshot of `store`, as it is now, with the generation it was
// read at; a store of this host records its files as they are.
Status write_snapshot(Store& store, long long generation);
// No snapshot: the lookups ask the service until one is written.
void drop_snapshot();
// No snapshot of a store of this host, for a lab whose store is shared
// now; one that the service's listener wrote stays.
void drop_other_snapshot();
// Whether the snapshot of a store of this host is there and current.
bool snapshot_current();

}  // namespace lab

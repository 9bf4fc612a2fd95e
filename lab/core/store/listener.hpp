// The lab service's part in the records snapshot of a store several hosts
// share: while it runs, this host's snapshot follows every host's changes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace lab {

class Store;

// Listens on a connection of its own, on a thread of its own; holds the
// lab's ZV_SNAPSHOT_LIVE lock for as long as it runs, and leaves no
// snapshot behind when it stops or loses the store. It asks the store
// every little while whether its snapshot is behind, and vouches for the
// snapshot in ZV_SNAPSHOT_LIVE only for the store's deadline past each
// answer: a listener whose server stops answering it (a backend stopped,
// a host gone) lets its lookups go to the service within that deadline.
class SnapshotListener {
public:
    SnapshotListener();
    ~SnapshotListener();
    SnapshotListener(const SnapshotListener&) = delete;
    SnapshotListener& operator=(const SnapshotListener&) = delete;

private:
    void run();
    bool serve(Store& store);
    bool stopped_within(int ms);
    void vouch(long long generation, std::int64_t until);

    std::mutex mutex_;
    std::condition_variable told_;
    bool stop_ = false;
    int live_ = -1;
    std::thread thread_;  // last: it starts once the rest is there
};

}  // namespace lab

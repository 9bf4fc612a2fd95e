// Writing the records snapshot: the layout of lab/wire/snapshot.h, built
// from the store's routers and inventory, and put in place whole.
#include "snapshot.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "files.hpp"
#include "layout.hpp"
#include "record.hpp"
#include "snapshot.h"

namespace lab {
namespace {

// A file that is missing or cannot be examined gives an all-zero description, not an error. An
// absent WAL is therefore recorded as zeros and still matches later, as long as it stays absent.
zv_snapshot_file file_as_it_is(const std::string& path) {
    zv_snapshot_file file{};
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return file;
    file.device = info.st_dev;
    file.inode = info.st_ino;
    file.size = static_cast<std::uint64_t>(info.st_size);
    file.seconds = info.st_mtim.tv_sec;
    file.nanoseconds = info.st_mtim.tv_nsec;
    return file;
}

// Copies the value's bytes as they lie in memory, so T must be a plain struct without pointers.
template <typename T>
void append(std::string& to, const T& value) {
    to.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// Each item is a fixed head followed by its encoded texts. The head holds both the number of
// entries and the byte length, so the next item can be found without decoding this one.
void append_item(std::string& to, zv_snapshot_kind kind, int router, int key, const Record& texts) {
    const std::string laid = wire::encoded_record(texts);
    append(to, zv_snapshot_item{static_cast<std::uint32_t>(kind), router, key, static_cast<std::uint32_t>(texts.size()),
                                static_cast<std::uint32_t>(laid.size())});
    to += laid;
}

zv_snapshot_kind kind_of(RecordKind item) {
    switch (item) {
    case RecordKind::sim: return zv_snapshot_sim;
    case RecordKind::interface: return zv_snapshot_interface;
    case RecordKind::product: break;
    }
    return zv_snapshot_product;
}

// The header of the snapshot in place, if it has a whole one.
bool read_header(zv_snapshot_header& header) {
    // With O_NOFOLLOW a symbolic link in the snapshot's place fails to open, and counts as no
    // snapshot.
    const int fd = open(LabLayout::current().snapshot().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    // A short read may have filled part of the header, so callers use it only after a true result.
    const bool whole = read(fd, &header, sizeof header) == static_cast<ssize_t>(sizeof header);
    close(fd);
    return whole && std::memcmp(header.magic, ZV_SNAPSHOT_MAGIC, sizeof header.magic) == 0;
}

// Compares every byte, so both sides must start zeroed, as file_as_it_is and write_snapshot make
// them.
bool same(const zv_snapshot_file& a, const zv_snapshot_file& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

SnapshotLock::SnapshotLock(bool wait)
    : fd_(open(LabLayout::current().snapshot_lock().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ < 0) return;
    int taken;
    // A signal only restarts the attempt. Without `wait`, a lock held elsewhere ends the loop at
    // once and leaves held_ false.
    while ((taken = flock(fd_, wait ? LOCK_EX : LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    held_ = taken == 0;
}

SnapshotLock::~SnapshotLock() {
    // Closing the descriptor gives up the lock; the lock file itself stays for the next writer.
    if (fd_ >= 0) close(fd_);
}

Status write_snapshot(Store& store, long long generation) {
    // Readers take what it holds for the store's own word: never a damaged
    // store's, which the list of every router is checked against.
    const auto routers = store.routers();
    // Both reads come before anything is written, so a failed one leaves the snapshot in place
    // untouched.
    if (!routers) return routers.status();
    const auto inventory = store.inventory();
    if (!inventory) return inventory.status();
    std::string items;
    for (const RouterEntry& router : *routers) {
        Record settings;
        // The settings are stored by position, in the order of kSettings, without names.
        for (const Setting setting : kSettings) settings.emplace_back(router.settings[setting]);
        append_item(items, zv_snapshot_router, router.id, 0, settings);
    }
    for (const InventoryItem& item : *inventory)
        append_item(items, kind_of(item.kind), item.router, item.key, item.entries);

    zv_snapshot_header header{};
    std::memcpy(header.magic, ZV_SNAPSHOT_MAGIC, sizeof header.magic);
    header.shared = store.shared() ? 1 : 0;
    // Routers and records are counted together: 2 routers and 3 records give 5.
    header.count = static_cast<std::uint32_t>(routers->size() + inventory->size());
    header.size = sizeof header + items.size();
    header.generation = generation;
    // After the reads: what the store's files are once this snapshot holds them.
    if (!store.shared()) {
        header.store[0] = file_as_it_is(LabLayout::current().store());
        header.store[1] = file_as_it_is(LabLayout::current().store_wal());
    }
    std::string text;
    append(text, header);
    return replace_file(LabLayout::current().snapshot(), text + items);
}

void drop_snapshot() { unlink(LabLayout::current().snapshot().c_str()); }

// A file without a whole, recognised header is left alone too.
void drop_other_snapshot() {
    zv_snapshot_header header{};
    if (read_header(header) && !header.shared) drop_snapshot();
}

bool snapshot_current() {
    zv_snapshot_header header{};
    if (!read_header(header) || header.shared) return false;
    // The WAL is compared as well, because a commit may change only that file and leave the
    // database file as it was.
    return same(header.store[0], file_as_it_is(LabLayout::current().store())) &&
           same(header.store[1], file_as_it_is(LabLayout::current().store_wal()));
}

}  // namespace lab

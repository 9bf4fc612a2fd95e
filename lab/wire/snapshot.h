/* The records snapshot: a read-only copy of the lab's access settings and
   inventory that the lookups (remote_status_*, database_sel_*) read with
   one open and a map instead of a request to the service.

   Every program that changes the store rewrites it whole (renamed into
   place) before the change is answered, so the next tool finds the change:

   - A store of this host alone (lab.db): the writer holds
     ZV_SNAPSHOT_LOCK from before its transaction until the new snapshot is
     in place, and removes the old one before its first write, so a writer
     that dies between the two leaves no snapshot rather than a stale one.
     The header records lab.db and its WAL as they were once the snapshot
     was made (device, inode, size, modification time): a reader that finds
     them otherwise (a change by some other program, a damaged or replaced
     file) takes the snapshot for stale.
   - A store several hosts share: each lab service listens for the store's
     changes, rewrites its own host's snapshot on each and says which
     change it has (a generation the store counts); a writer waits for
     every listening service to have its change before it answers. The
     service holds ZV_SNAPSHOT_LIVE locked while it listens: with no holder
     (no service, or one that died) the snapshot is stale. In it the
     service vouches for its snapshot (a zv_snapshot_live), until a time
     that each answer of the store pushes on: a snapshot older than the
     generation vouched for, or past the time (a listener whose server
     stopped answering it), is stale too.

   A stale or missing snapshot, or a router it lacks, sends the lookup to
   the service as before. The file is the lab owner's alone (0600), as the
   store is: a reader whose uid is not the file's asks the service, which
   says whose lab it is.

   Layout, in the host's byte order: the header, then `count` items, each
   a zv_snapshot_item and its texts as the wire sends a record (a uint32_t
   length, or ZV_WIRE_NULL, and the bytes). */
#ifndef ZV_LAB_SNAPSHOT_H
#define ZV_LAB_SNAPSHOT_H

#include <stdint.h>

#include "wire.h"

#define ZV_SNAPSHOT "service/records"
#define ZV_SNAPSHOT_LOCK "service/records.lock"
#define ZV_SNAPSHOT_LIVE "service/records.live"
/* The store of a lab of this host alone, and its write-ahead log. */
#define ZV_STORE_FILE "lab.db"
#define ZV_STORE_WAL "lab.db-wal"

#define ZV_SNAPSHOT_MAGIC "zvrec02\n"

/* A file as it was: all zero for one that was not there. */
struct zv_snapshot_file {
    uint64_t device, inode, size;
    int64_t seconds, nanoseconds; /* of its last modification */
};

struct zv_snapshot_header {
    char magic[8];
    uint32_t shared; /* 1: a store several hosts share (see above) */
    uint32_t count;  /* items */
    uint64_t size;   /* of the whole file */
    int64_t generation;
    struct zv_snapshot_file store[2]; /* ZV_STORE_FILE, ZV_STORE_WAL; unused when shared */
};

/* What ZV_SNAPSHOT_LIVE holds from its start: the snapshot of that
   generation or a later one holds every change the store had before
   `until` less the lab's store deadline. `check` is ZV_SNAPSHOT_LIVE_CHECK
   ^ generation ^ until, so that a read that overlaps a write is not
   believed. */
struct zv_snapshot_live {
    int64_t generation;
    int64_t until; /* CLOCK_BOOTTIME, in nanoseconds */
    int64_t check;
};
#define ZV_SNAPSHOT_LIVE_CHECK 0x7a766c6976650a00LL

enum zv_snapshot_kind {
    zv_snapshot_router = 1,    /* the five settings, in the order of remote_status_address ... protocol */
    zv_snapshot_sim = 2,       /* key: the position; six entries */
    zv_snapshot_interface = 3, /* key: the type; four entries */
    zv_snapshot_product = 4    /* one entry */
};

struct zv_snapshot_item {
    uint32_t kind;
    int32_t router;
    int32_t key;
    uint32_t count;  /* texts */
    uint32_t length; /* of the texts together, as laid out */
};

#endif

/* Lookups answered from the records snapshot (snapshot.h says how it is
   kept current), without a request to the service: one open, one map, a
   stat of the store and its log. Anything short of a snapshot known to be
   current sends the lookup to the service. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "client.h"
#include "codec.h"
#include "cspipe.h"
#include "default_lab.h"
#include "snapshot.h"

/* Whether the file in the lab is as the snapshot's writer found it. */
static int unchanged(const char* dir, const char* name, const struct zv_snapshot_file* was) {
    char path[PATH_MAX];
    struct stat now;
    if (snprintf(path, sizeof path, "%s/%s", dir, name) >= (int)sizeof path) return 0;
    /* lstat: a link in the file's place never matches what was found. */
    if (lstat(path, &now) != 0) return errno == ENOENT && was->inode == 0;
    return was->inode == (uint64_t)now.st_ino && was->device == (uint64_t)now.st_dev &&
           was->size == (uint64_t)now.st_size && was->seconds == (int64_t)now.st_mtim.tv_sec &&
           was->nanoseconds == (int64_t)now.st_mtim.tv_nsec;
}

/* Whether the lab's service listens for the shared store's changes (it
   holds the lock for as long as it does) and vouches for a snapshot of
   `generation` now: a listener that stopped hearing from the server
   vouches for nothing past the store's deadline. */
static int listened(const char* dir, int64_t generation) {
    char path[PATH_MAX];
    if (snprintf(path, sizeof path, "%s/%s", dir, ZV_SNAPSHOT_LIVE) >= (int)sizeof path) return 0;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    const int held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    struct zv_snapshot_live live;
    const int read_whole = held && pread(fd, &live, sizeof live, 0) == (ssize_t)sizeof live;
    close(fd);
    struct timespec now;
    if (!read_whole || (live.check ^ live.generation ^ live.until) != ZV_SNAPSHOT_LIVE_CHECK ||
        generation < live.generation || clock_gettime(CLOCK_BOOTTIME, &now) != 0)
        return 0;
    return (int64_t)now.tv_sec * 1000000000 + now.tv_nsec < live.until;
}

static int current(const char* dir, const struct zv_snapshot_header* header, size_t size) {
    if (memcmp(header->magic, ZV_SNAPSHOT_MAGIC, sizeof header->magic) != 0 || header->size != size) return 0;
    if (header->shared) return listened(dir, header->generation);
    return unchanged(dir, ZV_STORE_FILE, &header->store[0]) && unchanged(dir, ZV_STORE_WAL, &header->store[1]);
}

/* The item of that kind, router and key, or NULL; every length is checked
   against the file. */
static const char* find(const char* at, const char* end, uint32_t count, uint32_t kind, int32_t router, int32_t key,
                        struct zv_snapshot_item* item) {
    for (uint32_t i = 0; i < count; ++i) {
        if ((size_t)(end - at) < sizeof *item) return NULL;
        memcpy(item, at, sizeof *item);
        at += sizeof *item;
        if ((size_t)(end - at) < item->length) return NULL;
        if (item->kind == kind && item->router == router && item->key == key) return at;
        at += item->length;
    }
    return NULL;
}

/* The index'th text of an item into the reply as a plain answer. */
static int put_text(const char* at, const struct zv_snapshot_item* item, uint32_t index, struct zv_reply* reply) {
    const char* end = at + item->length;
    for (uint32_t i = 0; i < item->count; ++i) {
        const char* bytes;
        uint32_t size;
        if (!zv_record_next(&at, end, &bytes, &size) || size > ZV_WIRE_MAX_PAYLOAD) return 0;
        if (i == index) {
            if (size) memcpy(reply->payload, bytes, size);
            reply->payload[size] = '\0';
            reply->result = 0;
            reply->count = 0;
            reply->length = size;
            return 1;
        }
    }
    return 0;
}

/* What the lookup finds in a current snapshot: 1 answered, 0 not. */
static int answer(const char* at, const char* end, uint32_t count, uint32_t op, int32_t router, int32_t code,
                  int32_t key, struct zv_reply* reply) {
    struct zv_snapshot_item item;
    if (op == zv_op_pipe) {
        /* A router the snapshot lacks is the service's to answer for:
           it says that there is none, or why the store cannot tell. */
        const char* found = find(at, end, count, zv_snapshot_router, router, 0, &item);
        return found && put_text(found, &item, (uint32_t)(code - remote_status_address), reply);
    }
    const uint32_t kind = op == zv_op_sim         ? zv_snapshot_sim
                          : op == zv_op_interface ? zv_snapshot_interface
                                                  : zv_snapshot_product;
    const char* found = find(at, end, count, kind, router, op == zv_op_product ? 0 : key, &item);
    if (!found) {
        reply->result = ZV_WIRE_REFUSED; /* no such record */
        reply->count = reply->length = 0;
        reply->payload[0] = '\0';
        return 1;
    }
    if (op == zv_op_product) return put_text(found, &item, 0, reply);
    if (item.length > ZV_WIRE_MAX_PAYLOAD) return 0;
    memcpy(reply->payload, found, item.length);
    reply->payload[item.length] = '\0';
    reply->result = 0;
    reply->count = item.count;
    reply->length = item.length;
    return 1;
}

static int from_snapshot(uint32_t op, int32_t router, int32_t code, int32_t key, struct zv_reply* reply) {
    const char* dir = zv_lab_dir();
    char path[PATH_MAX + 512];
    /* A lab the caller may not reach is the service call's to refuse. */
    if (zv_unusable_lab(dir, path, sizeof path)) return 0;
    if (snprintf(path, sizeof path, "%s/%s", dir, ZV_SNAPSHOT) >= (int)sizeof path) return 0;
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return 0;
    struct stat info;
    void* map = MAP_FAILED;
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid() &&
        (size_t)info.st_size >= sizeof(struct zv_snapshot_header))
        map = mmap(NULL, (size_t)info.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (map == MAP_FAILED) return 0;
    const size_t size = (size_t)info.st_size;
    struct zv_snapshot_header header;
    memcpy(&header, map, sizeof header);
    const char* begin = (const char*)map + sizeof header;
    const int answered = current(dir, &header, size) &&
                         answer(begin, (const char*)map + size, header.count, op, router, code, key, reply);
    munmap(map, size);
    return answered;
}

int zv_lookup(uint32_t op, int32_t router, int32_t code, int32_t key, const char* text, struct zv_reply* reply) {
    /* A text too long to send is the client's own refusal, as before. */
    const int setting = op == zv_op_pipe && code >= remote_status_address && code <= remote_status_protocol &&
                        (!text || strlen(text) <= ZV_WIRE_MAX_TEXT);
    if ((setting || op == zv_op_sim || op == zv_op_interface || op == zv_op_product) &&
        from_snapshot(op, router, code, key, reply))
        return 0;
    return zv_call(op, router, code, key, text, reply);
}

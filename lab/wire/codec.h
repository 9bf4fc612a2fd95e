/* The one encoder and decoder of each thing the lab's wire carries: a
   reply's header, a record's texts, descriptors passed along a message.
   Plain C: the clients use them as the service and the routers do. */
#ifndef ZV_LAB_CODEC_H
#define ZV_LAB_CODEC_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "wire.h"

/* The header of a reply whose payload is length bytes: a longer payload
   is cut to ZV_WIRE_MAX_PAYLOAD, and so is what the sender sends of it. */
static inline struct zv_wire_reply zv_reply_header(int32_t result, uint32_t count, size_t length) {
    const struct zv_wire_reply header = {ZV_WIRE_VERSION, result, count,
                                         (uint32_t)(length < ZV_WIRE_MAX_PAYLOAD ? length : ZV_WIRE_MAX_PAYLOAD)};
    return header;
}

/* Whether a reply's header that came is to be believed: this version, and
   no more payload than a reply carries. */
static inline int zv_reply_header_valid(const struct zv_wire_reply* header) {
    return header->version == ZV_WIRE_VERSION && header->length <= ZV_WIRE_MAX_PAYLOAD;
}

/* Writes one text of a record at `to` (text NULL: a null text) and says
   how many bytes it took; with `to` NULL it only counts them. */
static inline size_t zv_record_put(char* to, const char* text, uint32_t length) {
    const uint32_t said = text ? length : ZV_WIRE_NULL;
    if (to) {
        memcpy(to, &said, sizeof said);
        if (text) memcpy(to + sizeof said, text, length);
    }
    return sizeof said + (text ? length : 0);
}

/* Reads the text of a record at *at, before end: 1 with it (*text NULL for
   a null text) and *at past it; 0 when no whole text is there. */
static inline int zv_record_next(const char** at, const char* end, const char** text, uint32_t* length) {
    uint32_t said;
    if (end - *at < (ptrdiff_t)sizeof said) return 0;
    memcpy(&said, *at, sizeof said);
    const char* bytes = *at + sizeof said;
    if (said == ZV_WIRE_NULL) {
        *text = NULL, *length = 0, *at = bytes;
        return 1;
    }
    if ((size_t)(end - bytes) < said) return 0;
    *text = bytes, *length = said, *at = bytes + said;
    return 1;
}

/* The most descriptors a message carries, and room for them. */
#define ZV_WIRE_MAX_FDS 4
union zv_fd_room {
    struct cmsghdr header;
    char space[CMSG_SPACE(ZV_WIRE_MAX_FDS * sizeof(int))];
};

/* Puts count descriptors (at most ZV_WIRE_MAX_FDS) along with a message
   to be sent, in room; none leaves the message as it is. */
static inline void zv_attach_fds(struct msghdr* message, union zv_fd_room* room, const int* fds, size_t count) {
    if (count == 0) return;
    memset(room, 0, sizeof *room);
    message->msg_control = room->space;
    message->msg_controllen = CMSG_SPACE(count * sizeof(int));
    struct cmsghdr* attached = CMSG_FIRSTHDR(message);
    attached->cmsg_level = SOL_SOCKET;
    attached->cmsg_type = SCM_RIGHTS;
    attached->cmsg_len = CMSG_LEN(count * sizeof(int));
    memcpy(CMSG_DATA(attached), fds, count * sizeof(int));
}

/* Makes room for the descriptors a message to be received may bring. */
static inline void zv_expect_fds(struct msghdr* message, union zv_fd_room* room) {
    memset(room, 0, sizeof *room);
    message->msg_control = room->space;
    message->msg_controllen = sizeof room->space;
}

/* Takes the descriptors that came with a message: the first up to `most`
   into fds after the *count there already, the rest closed. */
static inline void zv_take_fds(struct msghdr* message, int* fds, size_t* count, size_t most) {
    for (struct cmsghdr* attached = CMSG_FIRSTHDR(message); attached; attached = CMSG_NXTHDR(message, attached)) {
        if (attached->cmsg_level != SOL_SOCKET || attached->cmsg_type != SCM_RIGHTS) continue;
        const size_t came = (attached->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < came; ++i) {
            int fd;
            memcpy(&fd, CMSG_DATA(attached) + i * sizeof(int), sizeof fd);
            if (*count < most)
                fds[(*count)++] = fd;
            else
                close(fd);
        }
    }
}

#endif

/*
 * Reads whole files into memory and writes text out with CR LF line ends, or replaces the process
 * with a shell running a script. Output gathers in one static buffer that zv_put fills and
 * zv_flush empties to descriptor 1. Nothing here flushes at exit, so a caller must end with
 * zv_flush.
 */
#define _GNU_SOURCE
#include "lines.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* A file larger than this goes to the script. */
#define MOST_READ (64u << 20)

static char out[65536];
static size_t held;

void zv_flush(void) {
    for (size_t at = 0; at < held;) {
        const ssize_t n = write(1, out + at, held - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        at += (size_t)n;
    }
    held = 0;
}

void zv_put(const char* data, size_t size) {
    while (size > 0) {
        if (held == sizeof out) zv_flush();
        const size_t part = size < sizeof out - held ? size : sizeof out - held;
        memcpy(out + held, data, part);
        held += part, data += part, size -= part;
    }
}

int zv_fallback(const char* script, const char* name, int argc, char** argv) {
    /* Four leading slots, argc - 1 arguments and the NULL that calloc leaves last: argc 3 fills
       slots 0 to 5 of 7. */
    char** args = calloc((size_t)argc + 4, sizeof *args);
    if (!args) return 127;
    args[0] = "sh", args[1] = "-c", args[2] = (char*)script, args[3] = (char*)name;
    for (int i = 1; i < argc; ++i) args[i + 3] = argv[i];
    /* A successful exec discards this process's memory, held output included. */
    zv_flush();
    execv("/bin/sh", args);
    return 127;
}

int zv_is_file(const char* path) {
    struct stat info;
    return stat(path, &info) == 0 && S_ISREG(info.st_mode);
}

/* On success the caller owns into->data, which has no terminating NUL; on failure `into` is
   untouched. */
int zv_read_file(const char* path, struct text* into) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0 || info.st_size > (off_t)MOST_READ) {
        if (fd >= 0) close(fd);
        return -1;
    }
    /* The spare byte lets a 10-byte file reach its end in 11 bytes without growing; a file that
       outgrows its reported size doubles the buffer. */
    size_t room = (size_t)info.st_size + 1, size = 0;
    char* data = malloc(room);
    for (ssize_t n; data;) {
        if (size == room) {
            char* more = room < MOST_READ ? realloc(data, room *= 2) : NULL;
            if (!more) free(data);
            data = more;
            if (!data) break;
        }
        n = read(fd, data + size, room - size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) free(data), data = NULL;
        if (n <= 0) break;
        size += (size_t)n;
    }
    close(fd);
    if (!data) return -1;
    into->data = data;
    into->size = size;
    return 0;
}

void zv_put_lines(const char* data, size_t size) {
    while (size > 0) {
        const char* end = memchr(data, '\n', size);
        const size_t length = end ? (size_t)(end - data) : size;
        size_t kept = length;
        while (kept > 0 && data[kept - 1] == '\r') --kept;
        zv_put(data, kept);
        /* Without a line end, only the CR is written. */
        zv_put("\r\n", end ? 2 : 1);
        if (!end) break;
        data += length + 1;
        size -= length + 1;
    }
}

/* What the routers' compiled programs share. Each does what its shell
   script did, byte for byte, for the cases the tools send; anything else
   (an odd argument, a file it cannot read) it hands to that script, which
   the program keeps, so that even the errors stay the programs' own. */
#ifndef ZV_ROUTER_LINES_H
#define ZV_ROUTER_LINES_H

#include <stddef.h>

struct text {
    char* data;
    size_t size;
};

/* Runs `script` with /bin/sh -c, named `name`, with the program's own
   arguments; returns only when it cannot. */
int zv_fallback(const char* script, const char* name, int argc, char** argv);

/* A whole file read into memory: 0, or -1 when it cannot be (no such file,
   not readable, too large). */
int zv_read_file(const char* path, struct text* into);

/* Whether `path` is a regular file, following links, as test -f says. */
int zv_is_file(const char* path);

/* Writes each line as sed 's/\r*$/\r/' does: the carriage returns that end
   it replaced by one; a last line without its line end stays without it. */
void zv_put_lines(const char* data, size_t size);

/* Buffered standard output. */
void zv_put(const char* data, size_t size);
void zv_flush(void);

#endif

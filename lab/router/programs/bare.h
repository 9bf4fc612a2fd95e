/* What the routers' compiled programs share, without the C library: its
   start alone (on a virtual machine its processor checks take about half a
   millisecond) costs more than all these programs do, and they run on
   every call of a tool. Each does what its shell script did, byte for
   byte, for the cases the tools send; anything else (an odd argument, a
   file it cannot read) it hands to that script, which it keeps, so that
   even the errors stay the programs' own. */
#ifndef ZV_ROUTER_BARE_H
#define ZV_ROUTER_BARE_H

#include <stddef.h>

/* The program: called with the process's arguments and environment; its
   result is the exit status. */
int zv_main(int argc, char** argv, char** envp);

long zv_syscall(long number, long a, long b, long c, long d, long e, long f);

/* Defined here, as the compiler may also call them for copies and clears. */
void* memcpy(void* to, const void* from, size_t size);
void* memset(void* to, int byte, size_t size);

size_t zv_length(const char* text);
int zv_equal(const char* a, const char* b);
/* Whether text holds the byte. */
int zv_holds(const char* text, char byte);
const char* zv_find(const char* data, size_t size, char byte);

struct text {
    const char* data;
    size_t size;
};

/* Runs `script` with /bin/sh -c, named `name`, with the program's own
   arguments; returns only when it cannot. */
int zv_fallback(const char* script, const char* name, int argc, char** argv, char** envp);

/* Whether `path` is a regular file, following links, as test -f says. */
int zv_is_file(const char* path);
/* A whole file read into a buffer of the program's own (one file at a
   time): 0, or -1 when it cannot be (no such file, not readable, too large). */
int zv_read_file(const char* path, struct text* into);

/* Writes each line as sed 's/\r*$/\r/' does: the carriage returns that end
   it replaced by one; a last line without its line end stays without it. */
void zv_put_lines(const char* data, size_t size);

/* Buffered standard output (and the same for standard error, unbuffered). */
void zv_put(const char* data, size_t size);
void zv_puts(const char* text);
void zv_flush(void);
void zv_error(const char* first, const char* second, const char* third);

#endif

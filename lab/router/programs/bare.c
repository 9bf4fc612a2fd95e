/*
 * Supplies a small x86-64 Linux program with its entry point, system calls, string helpers and
 * buffered output, without calling a C library. Control goes from _start through zv_start to
 * zv_main, whose result becomes the exit status. Standard output gathers in one static buffer, so
 * it must be flushed before the process exits or is replaced.
 */
#include "bare.h"

#include <asm/stat.h>
#include <asm/unistd.h>
#include <linux/fcntl.h>
#include <linux/stat.h>

/* The most of a file read whole; a larger one goes to the script. */
#define MOST_READ (8u << 20)

long zv_syscall(long number, long a, long b, long c, long d, long e, long f) {
    register long r10 __asm__("r10") = d;
    register long r8 __asm__("r8") = e;
    register long r9 __asm__("r9") = f;
    long result;
    /* The kernel takes the fourth argument in r10, as the syscall instruction itself overwrites
       rcx and r11. Failure comes back as a negative error number; there is no errno. */
    __asm__ volatile("syscall"
                     : "=a"(result)
                     : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                     : "rcx", "r11", "memory");
    return result;
}

void* memcpy(void* to, const void* from, size_t size) {
    char* out = to;
    const char* in = from;
    while (size--) *out++ = *in++;
    return to;
}

void* memset(void* to, int byte, size_t size) {
    char* out = to;
    while (size--) *out++ = (char)byte;
    return to;
}

/* The entry: the stack holds argc, the arguments, a null, the environment. */
__attribute__((used)) void zv_start(long* stack) {
    const int argc = (int)stack[0];
    char** argv = (char**)(stack + 1);
    /* With argc 2 the arguments are stack[1] and stack[2], the null is stack[3] and the
       environment starts at stack[4]. */
    const int status = zv_main(argc, argv, argv + argc + 1);
    zv_flush();
    zv_syscall(__NR_exit_group, status, 0, 0, 0, 0, 0);
    __builtin_unreachable();
}

/* The stack pointer is handed over before it is aligned, since aligning may move it away from
   argc. */
__asm__(".text\n.global _start\n_start:\n xor %ebp, %ebp\n mov %rsp, %rdi\n and $-16, %rsp\n call zv_start\n hlt\n");

size_t zv_length(const char* text) {
    size_t size = 0;
    while (text[size]) ++size;
    return size;
}

int zv_equal(const char* a, const char* b) {
    while (*a && *a == *b) ++a, ++b;
    /* Equal only if both ended together: "ab" against "abc" stops at a null facing 'c' and gives
       0. */
    return *a == *b;
}

int zv_holds(const char* text, char byte) {
    for (; *text; ++text)
        if (*text == byte) return 1;
    return 0;
}

const char* zv_find(const char* data, size_t size, char byte) {
    for (size_t at = 0; at < size; ++at)
        if (data[at] == byte) return data + at;
    return 0;
}

static char out[65536];
static size_t held;

static void write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        const long n = zv_syscall(__NR_write, fd, (long)data, (long)size, 0, 0, 0);
        if (n == -4) continue; /* EINTR */
        /* The remaining bytes are dropped and the caller is not told. */
        if (n <= 0) return;
        data += n;
        size -= (size_t)n;
    }
}

void zv_flush(void) {
    write_all(1, out, held);
    held = 0;
}

void zv_put(const char* data, size_t size) {
    while (size > 0) {
        if (held == sizeof out) zv_flush();
        /* At least 1 after the flush above, so the loop advances: with 65530 held, 10 bytes go in
           as 6, then 4. */
        const size_t part = size < sizeof out - held ? size : sizeof out - held;
        memcpy(out + held, data, part);
        held += part, data += part, size -= part;
    }
}

void zv_puts(const char* text) { zv_put(text, zv_length(text)); }

/* One line on standard error, written whole. */
void zv_error(const char* first, const char* second, const char* third) {
    static char line[8192];
    size_t size = 0;
    const char* parts[] = {first, second, third};
    for (int i = 0; i < 3; ++i)
        for (const char* at = parts[i]; *at && size < sizeof line; ++at) line[size++] = *at;
    write_all(2, line, size);
}

int zv_fallback(const char* script, const char* name, int argc, char** argv, char** envp) {
    static char* args[4096];
    if (argc + 3 > (int)(sizeof args / sizeof *args)) return 127;
    args[0] = "sh", args[1] = "-c", args[2] = (char*)script, args[3] = (char*)name;
    /* The name becomes the script's $0, so argv[1] lands in args[4] as $1. */
    for (int i = 1; i < argc; ++i) args[i + 3] = argv[i];
    args[argc + 3] = 0;
    /* A successful execve discards this process's memory, unwritten output included. */
    zv_flush();
    zv_syscall(__NR_execve, (long)"/bin/sh", (long)args, (long)envp, 0, 0, 0);
    return 127;
}

int zv_is_file(const char* path) {
    struct stat info;
    return zv_syscall(__NR_newfstatat, AT_FDCWD, (long)path, (long)&info, 0, 0, 0) == 0 && S_ISREG(info.st_mode);
}

int zv_read_file(const char* path, struct text* into) {
    static char data[MOST_READ];
    const long fd = zv_syscall(__NR_openat, AT_FDCWD, (long)path, O_RDONLY | O_CLOEXEC, 0, 0, 0);
    if (fd < 0) return -1;
    size_t size = 0;
    long n = 0;
    while (size < sizeof data &&
           ((n = zv_syscall(__NR_read, fd, (long)(data + size), (long)(sizeof data - size), 0, 0, 0)) > 0 || n == -4))
        if (n > 0) size += (size_t)n;
    zv_syscall(__NR_close, fd, 0, 0, 0, 0, 0);
    /* A full buffer counts as too large, so a file of exactly 8 MiB is refused too. */
    if (n < 0 || size == sizeof data) return -1;
    /* Points into the static buffer: the next call overwrites it. */
    into->data = data;
    into->size = size;
    return 0;
}

void zv_put_lines(const char* data, size_t size) {
    while (size > 0) {
        const char* end = zv_find(data, size, '\n');
        const size_t length = end ? (size_t)(end - data) : size;
        size_t kept = length;
        while (kept > 0 && data[kept - 1] == '\r') --kept;
        zv_put(data, kept);
        /* A last line without a newline gets only the carriage return: "a\r\r\nb" becomes
           "a\r\nb\r". */
        zv_put("\r\n", end ? 2 : 1);
        if (!end) break;
        data += length + 1;
        size -= length + 1;
    }
}

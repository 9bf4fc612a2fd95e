/* grep, as the settings search of zv_paraminfo runs it on every call:
   `grep -e <key> <file>`, the key a regular expression that only matches
   itself (each special character after a backslash). That one form is
   answered here, a line search in one program load; every other use, and
   anything this one form cannot tell (a file it cannot read, binary data,
   an environment that changes grep's ways), goes to the host's grep with
   the same arguments. */
#include <asm/stat.h>
#include <asm/unistd.h>
#include <linux/fcntl.h>
#include <linux/stat.h>

#include "bare.h"

/* Where the host's grep is, with /usr merged or not. */
static const char* const host_grep[] = {"/usr/bin/grep", "/bin/grep"};

static int starts_with(const char* text, const char* prefix) {
    while (*prefix && *text == *prefix) ++text, ++prefix;
    return *prefix == '\0';
}

/* The text the key matches, into `literal`; 0 when it is not that plain. */
static int literal_of(const char* key, char* literal, size_t room) {
    size_t size = 0;
    for (; *key; ++key) {
        char c = *key;
        if (c == '\\') {
            c = *++key;
            if (!c || !zv_holds("\\.*[]^$", c)) return 0;
        } else if (zv_holds(".*[]^$\n", c)) {
            return 0;
        }
        if (size + 1 >= room) return 0;
        literal[size++] = c;
    }
    literal[size] = '\0';
    return size > 0;
}

/* An environment in which grep behaves as the C locale's plain grep. */
static int plain_environment(char** envp) {
    int c_locale = 0;
    for (; *envp; ++envp) {
        if (starts_with(*envp, "GREP_") || starts_with(*envp, "POSIXLY_CORRECT=")) return 0;
        if (starts_with(*envp, "LC_ALL=")) c_locale = zv_equal(*envp, "LC_ALL=C");
    }
    return c_locale;
}

static int contains(const char* line, size_t size, const char* literal, size_t length) {
    for (size_t at = 0; at + length <= size; ++at) {
        size_t i = 0;
        while (i < length && line[at + i] == literal[i]) ++i;
        if (i == length) return 1;
    }
    return 0;
}

/* Whether descriptor `fd` is the file `path` is (grep refuses to read its own output). */
static int same_file(int fd, const char* path) {
    struct stat output, input;
    return zv_syscall(__NR_fstat, fd, (long)&output, 0, 0, 0, 0) == 0 &&
           zv_syscall(__NR_newfstatat, AT_FDCWD, (long)path, (long)&input, 0, 0, 0) == 0 &&
           output.st_dev == input.st_dev && output.st_ino == input.st_ino;
}

static int search(const char* literal, const struct text* file) {
    const size_t length = zv_length(literal);
    int found = 0;
    for (size_t at = 0; at < file->size;) {
        const char* line = file->data + at;
        const char* end = zv_find(line, file->size - at, '\n');
        const size_t size = end ? (size_t)(end - line) : file->size - at;
        if (contains(line, size, literal, length)) {
            zv_put(line, size);
            zv_put("\n", 1); /* every line it prints ends, the last one of the file too */
            found = 1;
        }
        at += size + 1;
    }
    return found ? 0 : 1;
}

int zv_main(int argc, char** argv, char** envp) {
    static char literal[4096];
    struct text file;
    struct stat output;
    if (argc == 4 && zv_equal(argv[1], "-e") && argv[3][0] != '-' && literal_of(argv[2], literal, sizeof literal) &&
        plain_environment(envp) && zv_syscall(__NR_fstat, 1, (long)&output, 0, 0, 0, 0) == 0 && zv_is_file(argv[3]) &&
        !same_file(1, argv[3]) && zv_read_file(argv[3], &file) == 0 && !zv_find(file.data, file.size, '\0'))
        return search(literal, &file);
    for (size_t i = 0; i < sizeof host_grep / sizeof *host_grep; ++i)
        zv_syscall(__NR_execve, (long)host_grep[i], (long)argv, (long)envp, 0, 0, 0);
    zv_error("grep: cannot run ", host_grep[0], "\n");
    return 2;
}

/* A router's logs, each line ending in CR LF: dmesg (the kernel log,
   /var/log/kernel), rlog (the remote log, /var/log/rlog) and
   slog [-n <lines>] (the last lines of the system log, /var/log/messages,
   100 unless -n says otherwise). One source, built once for each
   (ZV_LOG_NAME, ZV_LOG_FILE, ZV_LOG_TAIL); compiled, as zv_klog, zv_rlog
   and zv_slog run them on every call. */
#include "bare.h"

#define SED "sed 's/\\r*$/\\r/'"
/* What it was, and does in every case this program leaves to it. */
#if ZV_LOG_TAIL
static const char script[] = "lines=100\nif [ \"$1\" = -n ]; then\n    lines=$2\nfi\n[ -f " ZV_LOG_FILE
                             " ] || exit 0\ntail -n \"$lines\" " ZV_LOG_FILE " | " SED "\n";
#else
static const char script[] = "[ -f " ZV_LOG_FILE " ] || exit 0\nexec " SED " " ZV_LOG_FILE "\n";
#endif

/* Where the last `count` lines of `log` begin, as tail counts them: a last
   line without its line end is a line. */
static size_t last_lines(const struct text* log, unsigned long count) {
    size_t at = log->size;
    if (at > 0 && log->data[at - 1] == '\n') --at;
    for (; at > 0; --at)
        if (log->data[at - 1] == '\n' && --count == 0) return at;
    return 0;
}

int zv_main(int argc, char** argv, char** envp) {
    unsigned long count = 0;
    if (ZV_LOG_TAIL) {
        /* Only a plain count is read here; tail itself reads anything else. */
        const char* lines = argc > 1 && zv_equal(argv[1], "-n") ? (argc > 2 ? argv[2] : "") : "100";
        const size_t size = zv_length(lines);
        int plain = size > 0 && size <= 9;
        for (size_t i = 0; i < size; ++i)
            if (lines[i] < '0' || lines[i] > '9') plain = 0;
        if (!plain) return zv_fallback(script, ZV_LOG_NAME, argc, argv, envp);
        for (size_t i = 0; i < size; ++i) count = count * 10 + (unsigned long)(lines[i] - '0');
    }
    if (!zv_is_file(ZV_LOG_FILE)) return 0;
    struct text log;
    if (zv_read_file(ZV_LOG_FILE, &log) != 0) return zv_fallback(script, ZV_LOG_NAME, argc, argv, envp);
    const size_t from = ZV_LOG_TAIL ? (count == 0 ? log.size : last_lines(&log, count)) : 0;
    zv_put_lines(log.data + from, log.size - from);
    return 0;
}

/*
 * Builds UTC-stamped lines and appends them to one file kept open between calls, under a mutex
 * that guards the descriptor. Each write first looks at the open file, so a log that was deleted
 * or would outgrow its limit is closed and a new one opened before the line goes out. A failed
 * open or write drops the line without telling the caller.
 */
#include "request_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "layout.hpp"

namespace lab {

std::string quoted(const std::string& text) {
    std::string out = "\"";
    // Unsigned, so that byte 0xc3 compares as 195 and prints as \xc3, not as a negative number.
    for (const unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c >= 0x7f) {
                char hex[5];
                std::snprintf(hex, sizeof hex, "\\x%02x", c);
                out += hex;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

void RequestLog::write(const std::string& what, long limit) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm parts{};
    gmtime_r(&now.tv_sec, &parts);
    char stamp[64];
    const std::size_t size = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &parts);
    std::snprintf(stamp + size, sizeof stamp - size, ".%03ldZ ", now.tv_nsec / 1000000);
    const std::string line = stamp + what + "\n";

    std::lock_guard guard(mutex_);
    const std::string path = LabLayout::current().request_log();
    struct stat info {};
    if (fd_ >= 0 &&
        (fstat(fd_, &info) != 0 || info.st_nlink == 0 || info.st_size + static_cast<off_t>(line.size()) > limit)) {
        close(fd_);
        fd_ = -1;
        // A deleted log has no name left to move, and an empty one is not worth keeping.
        if (info.st_nlink > 0 && info.st_size > 0) std::rename(path.c_str(), (path + ".1").c_str());
    }
    if (fd_ < 0) fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd_ >= 0) (void)!::write(fd_, line.data(), line.size());
}

}  // namespace lab

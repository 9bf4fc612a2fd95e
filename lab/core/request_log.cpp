/*
 * Formats a request as one log line, parses such a line back, appends lines to the log and follows
 * them as they come. The line format leans on quoted(): its output holds no raw newline and no
 * unescaped inner quote, so a log splits at newlines and a quoted text has a clear end.
 * RequestLog::write renames a full log and opens a new one at the same path, which LogFollower
 * notices by the changed inode. The writer holds a mutex; LogFollower takes no lock.
 */
#include "request_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <utility>

#include "layout.hpp"

namespace lab {

std::string quoted(const std::string& text) {
    std::string out = "\"";
    // Unsigned, so that bytes from 0x80 up meet the c >= 0x7f test and print as two hex digits.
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

namespace {

// "2026-12-22T05:03:09.053Z" in milliseconds since the epoch.
std::optional<std::int64_t> epoch_ms(std::string_view stamp) {
    tm parts{};
    const std::string text(stamp);
    const char* rest = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &parts);
    int ms = 0;
    // %d reads decimal in spite of leading zeros: ".053Z" gives 53.
    if (!rest || std::sscanf(rest, ".%3dZ", &ms) != 1) return std::nullopt;
    // timegm takes the parts as UTC, where mktime would shift them by the local time zone.
    return static_cast<std::int64_t>(timegm(&parts)) * 1000 + ms;
}

// The quoted text at the start of `rest` ("..." with \" and \\ inside), whole.
std::string_view quoted_prefix(std::string_view rest) {
    if (rest.empty() || rest[0] != '"') return {};
    for (std::size_t at = 1; at < rest.size(); ++at) {
        if (rest[at] == '\\')
            ++at;
        else if (rest[at] == '"')
            return rest.substr(0, at + 1);
    }
    // An unclosed text gives an empty view, which differs from an empty quoted text: that comes
    // back as its two quotes.
    return {};
}

// Takes the text up to the next space and drops both from `rest`; without a space it takes all
// that is left. The result points into the caller's line and copies nothing.
std::string_view word(std::string_view& rest) {
    const std::size_t end = rest.find(' ');
    const std::string_view taken = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    return taken;
}

}  // namespace

std::string request_line(const LoggedRequest& request) {
    std::string line = request.time + " router " + std::to_string(request.router) + " " + request.request;
    // An empty detail or reason is left out with its space, since word() would read a doubled
    // space as an empty word.
    if (!request.detail.empty()) line += " " + request.detail;
    line += " result " + request.result;
    if (!request.reason.empty()) line += " reason " + request.reason;
    return line + " " + std::to_string(request.ms) + " ms";
}

std::optional<LoggedRequest> parse_request_line(std::string_view line) {
    LoggedRequest request{};
    std::string_view rest = line;
    request.time = word(rest);
    const auto at = epoch_ms(request.time);
    if (!at || word(rest) != "router") return std::nullopt;
    request.at_ms = *at;
    const std::string_view id = word(rest);
    if (std::from_chars(id.data(), id.data() + id.size(), request.router).ec != std::errc()) return std::nullopt;
    // Up to " result ", outside any quoted text.
    std::string head;
    while (!rest.empty()) {
        // Quoted text is copied whole, so a "result " inside a command does not end the head.
        if (rest[0] == '"') {
            const std::string_view text = quoted_prefix(rest);
            if (text.empty()) return std::nullopt;
            head += text;
            rest.remove_prefix(text.size());
            continue;
        }
        // The keyword counts only at the start of a word, that is, after a space or at the very
        // beginning.
        if (rest.rfind("result ", 0) == 0 && (head.empty() || head.back() == ' ')) break;
        head += rest[0];
        rest.remove_prefix(1);
    }
    if (!head.empty() && head.back() == ' ') head.pop_back();
    // If the loop ran out without the keyword, these words are empty and the test of
    // request.result below refuses the line.
    word(rest);  // "result"
    request.result = word(rest);
    if (rest.rfind("reason ", 0) == 0) {
        rest.remove_prefix(7);
        request.reason = quoted_prefix(rest);
        rest.remove_prefix(std::min(rest.size(), request.reason.size() + 1));
    }
    const std::string_view ms = word(rest);
    if (request.result.empty() || word(rest) != "ms" || !rest.empty() ||
        std::from_chars(ms.data(), ms.data() + ms.size(), request.ms).ec != std::errc())
        return std::nullopt;
    // The request's name is its words before the first keyword of a detail.
    for (const char* keyword : {" command ", " value ", " position ", " type "})
        if (const std::size_t found = head.find(keyword); found != std::string::npos) {
            // The keyword stays in the detail: remote_process command "ls" is cut at 14, giving
            // the name remote_process and the detail command "ls".
            request.detail = head.substr(found + 1);
            head.erase(found);
            break;
        }
    request.request = head;
    return request;
}

RequestLog::RequestLog() : RequestLog(LabLayout::current().request_log()) {}

void RequestLog::write(LoggedRequest request, long limit) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm parts{};
    gmtime_r(&now.tv_sec, &parts);
    char stamp[64];
    const std::size_t size = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &parts);
    std::snprintf(stamp + size, sizeof stamp - size, ".%03ldZ", now.tv_nsec / 1000000);
    request.time = stamp;
    const std::string line = request_line(request) + "\n";

    // The line is complete by now, so the lock covers only the shared descriptor and the file.
    std::lock_guard guard(mutex_);
    struct stat info {};
    // A link count of 0 means the open log was deleted, and further lines would go where no path
    // leads. The size test counts the new line: with a limit of 1000, 980 + 20 bytes still fit and
    // 981 + 20 do not.
    if (fd_ && (fstat(fd_.get(), &info) != 0 || info.st_nlink == 0 ||
                info.st_size + static_cast<off_t>(line.size()) > limit)) {
        fd_ = Fd();
        // The rename replaces an earlier ".1". An empty log is not renamed, so it cannot push out
        // the older lines there.
        if (info.st_nlink > 0 && info.st_size > 0) std::rename(path_.c_str(), (path_ + ".1").c_str());
    }
    if (!fd_) fd_ = Fd(open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    // One write call with O_APPEND puts the whole line at the log's end. Its result is dropped, so
    // a failed write is not reported to the caller.
    if (fd_) (void)!::write(fd_.get(), line.data(), line.size());
}

std::vector<std::string> LogFollower::lines() {
    std::vector<std::string> lines;
    struct stat now {
    }, reading{};
    const bool there = stat(path_.c_str(), &now) == 0;
    // While the path is missing, as between the writer's rename and its open, the old descriptor
    // is kept and read on.
    if (fd_ && there && (fstat(fd_.get(), &reading) != 0 || reading.st_ino != now.st_ino)) {
        // Turned over: the old log's rest first, then the new one from its start.
        read_open(lines);
        fd_ = Fd();
        partial_.clear();
    }
    if (!fd_ && there) {
        fd_ = Fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
        // With 5000 bytes and a tail of 1000, reading starts at 4000 and the text up to the first
        // newline is dropped. A log no longer than the tail is read from its start.
        if (fd_ && tail_ > 0 && now.st_size > tail_) {
            lseek(fd_.get(), now.st_size - tail_, SEEK_SET);
            skip_partial_ = true;
        }
        tail_ = 0;  // a log that follows is read whole
    }
    read_open(lines);
    return lines;
}

void LogFollower::read_open(std::vector<std::string>& lines) {
    if (!fd_) return;
    char chunk[65536];
    for (ssize_t got; (got = read(fd_.get(), chunk, sizeof chunk)) > 0;)
        partial_.append(chunk, static_cast<std::size_t>(got));
    std::size_t at = 0;
    for (std::size_t end; (end = partial_.find('\n', at)) != std::string::npos; at = end + 1) {
        // The flag is cleared by the first newline found, even in a later call, so one piece is
        // dropped at most.
        if (std::exchange(skip_partial_, false)) continue;  // the first read began inside a line
        lines.push_back(partial_.substr(at, end - at));
    }
    // What follows the last newline stays for the next call, which appends the rest of that line
    // to it.
    partial_.erase(0, at);
}

}  // namespace lab

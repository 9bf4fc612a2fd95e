/*
 * Follows a growing log file and turns its lines into records. poll() decides which file is read
 * and from where, then poll_open() reads to the end, cuts the text at newlines and hands each
 * whole line to parse_line(). The descriptor's own offset marks how far the log was read, and
 * partial_ carries an unfinished line over to the next poll, so the two must be reset together
 * when the file changes. RecentRequests is separate: it keeps a bounded queue and counts from its
 * newest end.
 */
#include "request_feed.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <ctime>

namespace dashboard {
namespace {

// How much of the log the first poll reads, from its end.
constexpr off_t kFirstRead = 256 << 10;

// "2026-12-22T05:03:09.053Z" in milliseconds since the epoch.
std::optional<std::int64_t> epoch_ms(std::string_view stamp) {
    // strptime stops at the fraction, which sscanf then reads: ".053Z" gives 53. timegm takes the
    // parts as UTC, whatever the machine's time zone.
    tm parts{};
    const std::string text(stamp);
    const char* rest = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &parts);
    int ms = 0;
    if (!rest || std::sscanf(rest, ".%3dZ", &ms) != 1) return std::nullopt;
    return static_cast<std::int64_t>(timegm(&parts)) * 1000 + ms;
}

// The quoted text at the start of `rest` ("..." with \" and \\ inside), whole.
std::string_view quoted_prefix(std::string_view rest) {
    // Returns a view into `rest` with both quotes, or an empty one if there is no opening or
    // closing quote. A backslash skips the character after it, so \" doesn't end the text.
    if (rest.empty() || rest[0] != '"') return {};
    for (std::size_t at = 1; at < rest.size(); ++at) {
        if (rest[at] == '\\')
            ++at;
        else if (rest[at] == '"')
            return rest.substr(0, at + 1);
    }
    return {};
}

// Cuts the text up to the next space off `rest`, along with that space: "router 3 x" gives
// "router" and leaves "3 x". Without a space it takes everything, and at the end it gives an empty
// word, which the callers' checks refuse.
std::string_view word(std::string_view& rest) {
    const std::size_t end = rest.find(' ');
    const std::string_view taken = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    return taken;
}

}  // namespace

// <time> router <id> <request words> [command|value|position|type <x>]
//   result <result> [reason "<why>"] <ms> ms
std::optional<LoggedRequest> parse_line(std::string_view line) {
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
        // Quoted text is copied whole, so a " result " inside a command isn't taken for the field.
        if (rest[0] == '"') {
            const std::string_view text = quoted_prefix(rest);
            if (text.empty()) return std::nullopt;
            head += text;
            rest.remove_prefix(text.size());
            continue;
        }
        // Counts only at the start of a word. If it is never found, rest runs out, the result
        // stays empty and the line is refused below.
        if (rest.rfind("result ", 0) == 0 && (head.empty() || head.back() == ' ')) break;
        head += rest[0];
        rest.remove_prefix(1);
    }
    if (!head.empty() && head.back() == ' ') head.pop_back();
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
            // `found` is the space before the keyword: remote_process command "ls" becomes detail
            // command "ls" and request remote_process.
            request.detail = head.substr(found + 1);
            head.erase(found);
            break;
        }
    request.request = head;
    return request;
}

std::vector<LoggedRequest> RequestFeed::poll() {
    struct stat now {
    }, reading{};
    const bool there = stat(path_.c_str(), &now) == 0;
    // Another inode under the same path means the log was replaced. While the path is missing, the
    // open file is read on.
    if (fd_ && there && (fstat(fd_.get(), &reading) != 0 || reading.st_ino != now.st_ino)) {
        // Turned over: the old log's rest first, then the new one from its start.
        std::vector<LoggedRequest> lines = poll_open();
        fd_ = lab::Fd();
        // An unended line of the old log would otherwise run into the new log's first line.
        partial_.clear();
        fd_ = lab::Fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
        for (LoggedRequest& line : poll_open()) lines.push_back(std::move(line));
        return lines;
    }
    if (!fd_ && there) {
        fd_ = lab::Fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
        // Only the first opening skips ahead: of 300 KiB, the first 44 are passed over. The text
        // there most likely starts inside a line, so everything up to the first newline is
        // dropped.
        if (fd_ && now.st_size > kFirstRead) {
            lseek(fd_.get(), now.st_size - kFirstRead, SEEK_SET);
            skip_partial_ = true;
        }
    }
    return poll_open();
}

std::vector<LoggedRequest> RequestFeed::poll_open() {
    std::vector<LoggedRequest> lines;
    if (!fd_) return lines;
    char chunk[65536];
    for (ssize_t got; (got = read(fd_.get(), chunk, sizeof chunk)) > 0;)
        partial_.append(chunk, static_cast<std::size_t>(got));
    std::size_t at = 0;
    for (std::size_t end; (end = partial_.find('\n', at)) != std::string::npos; at = end + 1) {
        if (skip_partial_) {
            skip_partial_ = false;  // the first read began inside a line
            continue;
        }
        // Lines that don't parse are passed over without a word.
        if (auto line = parse_line(std::string_view(partial_).substr(at, end - at))) lines.push_back(std::move(*line));
    }
    // Keeps what follows the last newline, to be completed by a later poll.
    partial_.erase(0, at);
    return lines;
}

void RecentRequests::add(const LoggedRequest& request) {
    kept_.push_back(request);
    if (kept_.size() > most_) kept_.pop_front();
}

std::map<int, int> RecentRequests::last_minute(std::int64_t now_ms) const {
    std::map<int, int> counts;
    // Goes back from the newest and stops at the first request a minute old or more, which relies
    // on requests being added in order of time. Routers without any have no entry.
    for (auto it = kept_.rbegin(); it != kept_.rend() && it->at_ms > now_ms - 60000; ++it) ++counts[it->router];
    return counts;
}

}  // namespace dashboard

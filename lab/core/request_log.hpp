// The service's request log, $ZV_LAB_DIR/requests.log: one line a request,
// readable by the lab owner alone, turned over to requests.log.1 when it
// grows past the lab's request_log_size. A password is never written.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fd.hpp"

namespace lab {

// A text as the log shows it: in double quotes, with \" \\ \n \r \t and
// \xHH for every other byte outside printable ASCII.
std::string quoted(const std::string& text);

// One line of the log. A password is never in it: the service writes ***.
struct LoggedRequest {
    std::string time = {};     // as logged, UTC
    std::int64_t at_ms = 0;    // the same, in milliseconds since the epoch
    int router = 0;            // 0 for the lab's own requests
    std::string request = {};  // remote_process, zvlab reboot, ...
    std::string detail = {};   // its command or value, as quoted in the log
    std::string result = {};   // 0, -1, abandoned, ...
    std::string reason = {};   // why it was not done, as quoted; or empty
    long ms = 0;               // how long it took
    bool operator==(const LoggedRequest&) const = default;
};

// <time> router <id> <request words> [command|value|position|type <x>]
//   result <result> [reason "<why>"] <ms> ms
std::string request_line(const LoggedRequest& request);

// A line as request_line writes it, or nothing when it is not one.
std::optional<LoggedRequest> parse_request_line(std::string_view line);

class RequestLog {
public:
    RequestLog();  // the lab's
    explicit RequestLog(std::string path) : path_(std::move(path)) {}
    // Appends the request's line, stamped with the time now; a log of
    // `limit` bytes or more is turned over first.
    void write(LoggedRequest request, long limit);

private:
    std::string path_;
    std::mutex mutex_;
    Fd fd_;
};

// Follows a log as lines are appended to it, and goes on with the new log
// from its start when the old one was turned over, after the old one's rest.
class LogFollower {
public:
    // The first read begins `tail` bytes before the log's end (at the next
    // line), or at its start when `tail` is 0.
    explicit LogFollower(std::string path, off_t tail = 0) : path_(std::move(path)), tail_(tail) {}
    // The whole lines appended since the last call, without their ends.
    std::vector<std::string> lines();

private:
    void read_open(std::vector<std::string>& lines);  // what the open log holds past where it was read
    std::string path_;
    off_t tail_;
    Fd fd_;
    std::string partial_;        // a line not yet ended
    bool skip_partial_ = false;  // the first read began inside a line
};

}  // namespace lab

// The lab's request log as the dashboard shows it: each line read as it is
// appended, taken apart into its fields, and the last few kept.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fd.hpp"

namespace dashboard {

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
};

// A line as the service writes it, or nothing when it is not one.
std::optional<LoggedRequest> parse_line(std::string_view line);

// Follows the log: each poll gives the lines appended since the last one
// (the first, the log's last lines), and it goes on with the new log when
// the old one was turned over.
class RequestFeed {
public:
    explicit RequestFeed(std::string path) : path_(std::move(path)) {}
    std::vector<LoggedRequest> poll();

private:
    std::vector<LoggedRequest> poll_open();  // what the open log holds past where it was read
    std::string path_;
    lab::Fd fd_;
    std::string partial_;        // a line not yet ended
    bool skip_partial_ = false;  // the first read began inside a line
};

// The last requests, and how many each router had in the last minute.
class RecentRequests {
public:
    explicit RecentRequests(std::size_t most) : most_(most) {}
    void add(const LoggedRequest& request);
    const std::deque<LoggedRequest>& all() const { return kept_; }
    std::map<int, int> last_minute(std::int64_t now_ms) const;

private:
    std::size_t most_;
    std::deque<LoggedRequest> kept_;
};

}  // namespace dashboard

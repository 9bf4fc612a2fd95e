// The lab's request log as the dashboard shows it: each line read as it is
// appended, taken apart into its fields, and the last few kept.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "request_log.hpp"

namespace dashboard {

using lab::LoggedRequest;

// Follows the log: each poll gives the lines appended since the last one
// (the first, the log's last lines), and it goes on with the new log when
// the old one was turned over.
class RequestFeed {
public:
    explicit RequestFeed(std::string path);
    std::vector<LoggedRequest> poll();

private:
    lab::LogFollower log_;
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

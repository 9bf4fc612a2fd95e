#include "request_feed.hpp"

namespace dashboard {

// How much of the log the first poll reads, from its end.
constexpr off_t kFirstRead = 256 << 10;

RequestFeed::RequestFeed(std::string path) : log_(std::move(path), kFirstRead) {}

std::vector<LoggedRequest> RequestFeed::poll() {
    std::vector<LoggedRequest> lines;
    for (const std::string& line : log_.lines())
        if (auto request = lab::parse_request_line(line)) lines.push_back(std::move(*request));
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

// A request's time limit, as poll() waits for it.
#pragma once

#include <algorithm>
#include <chrono>
#include <climits>

namespace lab {

class Deadline {
public:
    // `seconds` from now; 0: none.
    explicit Deadline(long seconds)
        : limited_(seconds > 0), at_(std::chrono::steady_clock::now() + std::chrono::seconds(seconds)) {}
    bool passed() const { return limited_ && std::chrono::steady_clock::now() >= at_; }
    // How long poll() may wait for it: -1 for ever when there is none.
    int poll_wait() const {
        if (!limited_) return -1;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at_ - std::chrono::steady_clock::now());
        return static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
    }

private:
    bool limited_;
    std::chrono::steady_clock::time_point at_;
};

}  // namespace lab

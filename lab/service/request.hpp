// A request as the service reads it off the wire, and the reply it sends.
#pragma once

#include <unistd.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "wire.h"

namespace lab {

struct Request {
    zv_wire_request header{};
    std::optional<std::string> text;
    // What came along with it: a shell's terminal. Closed with the request.
    std::array<int, 3> fds{-1, -1, -1};
    std::size_t fd_count = 0;

    Request() = default;
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;
    ~Request() {
        for (std::size_t i = 0; i < fd_count; ++i) close(fds[i]);
    }
};

// What a request gets: pipe_request's result (see ZV_WIRE_REFUSED) and the
// answer, or the reason.
struct Reply {
    int result = 0;
    std::uint32_t count = 0;  // texts in a record; 0 for a plain answer
    std::string text{};
    bool refused = false;     // the text is why the service refused
    bool abandoned = false;   // the caller went away first: nothing is sent
    bool handed_off = false;  // the router answers the caller itself: nothing is sent here
    bool missed = false;      // a replayed router's recording had no answer for it

    // Whether `text` says why the request was not done (and not what a
    // command printed), so that the request log may show it.
    bool says_why() const { return refused || result < 0; }
};

inline Reply done(std::string answer = "") { return {.result = 0, .text = std::move(answer)}; }
// The service answers, but will not do it: a positive result.
inline Reply refused(std::string why) { return {.result = ZV_WIRE_REFUSED, .text = std::move(why), .refused = true}; }
// No answer came from the router, or from the store: a negative result.
inline Reply unanswered(std::string why) { return {.result = -1, .text = std::move(why)}; }

}  // namespace lab

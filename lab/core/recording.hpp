// A recording of a router: what it answered to each request that reached
// the lab service, as JSON lines (README, "Recorded routers"). The first
// line says which router it was and how the lab held it (its settings but
// its password, its records); each line after it is one request and its
// answer. A replayed router answers from it; zvlab checks and shows it.
// A recording is a file a user hands the lab: it is read whole only up
// to kRecordingLimit, and every byte of it is checked before use.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "status.hpp"
#include "store/store.hpp"

namespace lab {

inline constexpr std::size_t kRecordingLimit = 64u * 1024 * 1024;

// The router as it was when its recording started.
struct RecordedRouter {
    int router = 0;
    RouterKind kind = RouterKind::simulated;
    Settings settings;  // its password left out
    std::vector<InventoryItem> records;
};

// One request and its answer.
struct Recorded {
    std::string request;              // its name, as the request log names it ("zvlab start" for zvlab's)
    std::optional<std::string> text;  // what it carried, when it carried something; never a password
    bool secret = false;              // it carried a password, which the recording leaves out
    int result = 0;
    std::string answer;
    // A replayed router had no answer for it (zvlab record on such a
    // router): it holds no answer, and is never replayed.
    bool missed = false;
    bool operator==(const Recorded&) const = default;
};

struct Recording {
    RecordedRouter router;
    std::vector<Recorded> requests;  // in the order they were answered
};

// The request as a miss and zvlab replay show name it: its name and text.
std::string request_shown(const Recorded& request);

// A replayed router's state as zvlab service status shows it: "replay of
// <file>, <n> answered, <m> missed".
std::string replay_state(const std::string& file, long answered, long missed);

std::string recording_head(const RecordedRouter& router);
std::string recording_line(const Recorded& request);
// The recording in `text`; a line that is not one says which and why.
Result<Recording> parse_recording(const std::string& text);
// The recording in the file at `path` (a regular file, at most kRecordingLimit bytes).
Result<Recording> read_recording(const std::string& path);

}  // namespace lab

// The recordings the service writes (zvlab record start): each request of
// a router being recorded, with its answer, one JSON line in its file as
// soon as it is answered. Passwords are never written: a password change
// is kept without its value, a password asked for is a lookup, which a
// recording does not hold (the store answers it on replay).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "fd.hpp"
#include "recording.hpp"
#include "request.hpp"

namespace lab {

// The request as a recording keeps it (and a replayed router looks it up):
// its name, its text but a password, a reboot's down time as its text.
Recorded recorded_request(const Request& request);
// Whether a recording keeps such a request: every request of a router but
// a lookup of its settings and the lab's own bookkeeping.
bool recordable(const Request& request);

class Recorder {
public:
    // Writes the router's requests to a new file at `path`, after `head`
    // (recording_head); with `misses_only`, only those a replayed router
    // had no answer for. One recording a router at a time: a new one ends
    // the last.
    Status start(int router, const std::string& path, const std::string& head, bool misses_only);
    // Nothing when the router was not being recorded; else what its
    // recording left out, if anything (past kRecordingLimit, which a replay
    // reads no further than).
    std::optional<std::string> stop(int router);
    // Whether the request is to be recorded: asked before it is answered,
    // so that its answer comes back to the service rather than to the caller.
    bool records(const Request& request);
    void note(const Request& request, const Reply& reply);

private:
    struct File {
        Fd fd;
        bool misses_only;
        std::mutex mutex;  // one line at a time, and what was written
        std::size_t written = 0;
        long left_out = 0;
    };
    std::shared_ptr<File> file(int router);
    std::mutex mutex_;
    std::map<int, std::shared_ptr<File>> files_;
};

}  // namespace lab

// What a real router's requesters and its driving thread share: the jobs
// they hand over and the mailbox they hand them over in.
#pragma once

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "router_state.hpp"
#include "ssh_session.hpp"

namespace lab {

// One request to a real router, from the requester who waits for it to
// the driving thread that carries it out.
struct SshJob {
    enum Kind { command, reconnect, accept_key } kind = command;
    SshTarget target;  // the settings of when it was asked
    std::string text;  // the command
    std::size_t limit = 0;
    int done = -1;  // the requester's pipe, written once the job is answered
    // Set by the requester, under the mailbox's mutex.
    bool cancelled = false;
    // Set once, under the mailbox's mutex: by the driver when it answers,
    // by the requester when it stops waiting.
    bool answered = false;
    int status = -1;
    bool failed = false;
    std::string answer;
    // The driver's own.
    enum class Phase { waiting, opening, starting, running, closing } phase = Phase::waiting;
    ssh_channel channel = nullptr;
    ssh_channel_callbacks_struct callbacks{};
    std::string received;
    bool exited = false;
    int exit_status = -1;
    std::chrono::steady_clock::time_point exited_at{};
    int refusals = 0;  // of its channel, by a session with nothing else open
};

// A real router without a session: `how` it has none (refused: none could
// be made; lost; closed) and why.
inline RouterStatus no_session(std::string how, std::string reason) {
    return {.kind = RouterKind::ssh, .state = "no session", .how = std::move(how), .reason = std::move(reason)};
}

struct SshMailbox {
    std::mutex mutex;
    std::deque<std::shared_ptr<SshJob>> queue;
    bool drop = false, stopping = false;
    RouterStatus state = no_session("", "");
    int wake = -1;  // an eventfd the driving thread waits on beside the sessions
    void ring() const {
        const std::uint64_t one = 1;
        (void)!write(wake, &one, sizeof one);
    }
};

}  // namespace lab

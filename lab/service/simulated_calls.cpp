// A simulated router's answers to the Router interface: each call checks
// that the router runs on this host, then does the work.
#include "simulated_router.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fd.hpp"
#include "server.hpp"

namespace lab {

std::optional<Reply> SimulatedRouter::unreachable(const Call& call) const {
    const std::string name = "router " + std::to_string(id_);
    if (!call.elsewhere.empty()) return refused(name + " is simulated on " + call.elsewhere);
    if (!root_.exists()) return unanswered("simulated " + name + " has no root at " + root_.path());
    return std::nullopt;
}

Reply SimulatedRouter::run(const Call& call, const std::string& command) {
    if (auto why = unreachable(call)) return *why;
    std::string error;
    if (call.client >= 0) {
        if (hand_over(call, command, error) < 0) return unanswered(error);
        return {.handed_off = true};
    }
    // A caller with no connection of its own gets one, and the answer read from it.
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return unanswered(std::string("cannot make a socket: ") + std::strerror(errno));
    const Fd ours(ends[0]), theirs(ends[1]);
    Call own = call;
    own.client = theirs.get();
    own.finished = nullptr;
    if (hand_over(own, command, error) < 0) return unanswered(error);
    Reply reply;
    if (!receive_reply(ours.get(), reply)) return unanswered("router " + std::to_string(id_) + " did not answer");
    return reply;
}

Reply SimulatedRouter::shell(const Call& call, const std::string& term, std::span<const int> terminal) {
    if (auto why = unreachable(call)) return *why;
    // The router's own pseudo-terminal, which the caller relays.
    if (terminal.size() != 1 || !isatty(terminal[0])) return refused("a shell needs a terminal");
    std::string error;
    const int status = shell(term, terminal[0], call.client, error);
    return status < 0 ? unanswered(error) : Reply{.result = status};
}

// Reaching a simulated router is starting it, should it not run.
Reply SimulatedRouter::reconnect(const Call& call) { return start(call); }

// The service holds nothing open to a simulated router between requests.
Reply SimulatedRouter::disconnect(const Call&) { return done(); }

// Its settings are the tools' to read: none of them changes how it is reached.
void SimulatedRouter::changed(const Call&, const Settings&) {}

// Started by hand, it is held up again, from one start of the service to the next.
Reply SimulatedRouter::start(const Call& call) {
    if (auto why = unreachable(call)) return *why;
    if (const Status kept = keep_stopped(false); !kept) return unanswered(kept.why());
    std::string error;
    return start(error) ? done() : unanswered(error);
}

Reply SimulatedRouter::bring_up(const Call& call) {
    if (auto why = unreachable(call)) return *why;
    std::unique_lock lock(mutex_);
    if (rebooting_ || state_ == State::stopped) return done();
    std::string error;
    return start_locked(lock, error)
               ? done()
               : unanswered("simulated router " + std::to_string(id_) + " could not be started: " + error);
}

// It stays stopped, the service's next start too, until started by hand.
Reply SimulatedRouter::stop(const Call& call) {
    if (!call.elsewhere.empty()) return *unreachable(call);
    stop();
    const Status kept = keep_stopped(true);
    return kept ? done()
                : unanswered("router " + std::to_string(id_) +
                             " stopped, but it will start again with the service: " + kept.why());
}

Reply SimulatedRouter::reboot(const Call& call, long seconds) {
    if (auto why = unreachable(call)) return *why;
    if (const Status kept = keep_stopped(false); !kept) return unanswered(kept.why());
    reboot(seconds);
    return done();
}

Reply SimulatedRouter::accept_key(const Call&) {
    return refused("router " + std::to_string(id_) + " is not a real router");
}

void SimulatedRouter::forget() {
    close_restarter();
    stop();
}

}  // namespace lab

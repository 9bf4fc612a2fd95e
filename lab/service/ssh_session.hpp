// One authenticated SSH session to a real router. It is made, with its
// login, in one blocking call on a thread of its own, then handed to the
// router's driving thread, which uses it without blocking.
#pragma once

#include <libssh/libssh.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "status.hpp"

namespace lab {

// What a session is made of: the router's settings as the store holds
// them, and the lab's own.
struct SshTarget {
    std::string address, port, user, pass;
    long connect_timeout = 10, keepalive_interval = 30, keepalive_timeout = 15, idle_timeout = 600;
    long sessions = 4;  // at most, to the router at once

    // Whether a session made for one serves the other.
    bool same_login(const SshTarget& other) const {
        return address == other.address && port == other.port && user == other.user && pass == other.pass;
    }
};

// "address:port", an IPv6 address in brackets.
std::string host_and_port(const std::string& address, const std::string& port);

class SshSession {
public:
    using Clock = std::chrono::steady_clock;

    // Connects and logs in within the target's connect timeout; the reason,
    // which never holds the password, when it cannot.
    static Result<std::unique_ptr<SshSession>> connect(int router, const SshTarget& target);
    ~SshSession();
    SshSession(const SshSession&) = delete;
    SshSession& operator=(const SshSession&) = delete;

    ssh_session get() const { return session_; }
    // Whether the connection is still there.
    bool alive() const;
    // Sends a keepalive once the session has been quiet for `interval`, or
    // for a moment while it is `busy` (has requests on it): a server that
    // is there answers one at once. False when the server, quiet for
    // `interval`, has answered nothing for `timeout` after one: a hung
    // session.
    bool answering(Clock::time_point now, std::chrono::seconds interval, std::chrono::seconds timeout, bool busy);
    // Whether a keepalive has gone unanswered for a while: the session may
    // be hung, and takes no new request until it answers or is found hung.
    bool suspected(Clock::time_point now) const;
    // When answering() or suspected() has next to look: to send a
    // keepalive, or to find the one sent unanswered.
    Clock::time_point next_keepalive(Clock::time_point now, std::chrono::seconds interval, std::chrono::seconds timeout,
                                     bool busy) const;
    // Bytes read off the socket so far, by whichever call read them.
    std::uint64_t heard() const { return socket_.in_bytes; }

private:
    SshSession();
    // One try at connecting, before the login; the reason when it fails.
    Status open(const std::string& name, const SshTarget& target, Clock::time_point deadline);
    Status log_in(const std::string& name, const SshTarget& target, Clock::time_point deadline);
    // Bounds the next blocking call by the deadline; false once it has passed.
    bool within(Clock::time_point deadline);
    // When a session that has been asked is found hung.
    Clock::time_point hung_at(std::chrono::seconds interval, std::chrono::seconds timeout) const;
    // How long it may be quiet before it is asked.
    static Clock::duration quiet_for(std::chrono::seconds interval, bool busy);

    // A busy session quiet this long is asked for an answer; one that has
    // not answered this long after is suspected.
    static constexpr std::chrono::seconds kProbeAfter{1}, kSuspectAfter{2};

    ssh_session session_;
    // What came in and went out on the socket: the server answered when
    // more came in.
    ssh_counter_struct socket_{}, raw_{};
    std::uint64_t heard_bytes_ = 0;
    Clock::time_point heard_at_ = Clock::now();
    std::optional<Clock::time_point> asked_at_;
    bool turned_away_ = false;  // closed by the server before it said a word
};

}  // namespace lab

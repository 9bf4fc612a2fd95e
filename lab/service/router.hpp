// One interface for every kind of router the lab reaches (kinds.hpp). The
// service looks a router's entry up once per request and asks the Router
// of the entry's kind; what a kind cannot do, it refuses itself.
#pragma once

#include <functional>
#include <span>
#include <string>

#include "recording.hpp"
#include "request.hpp"
#include "router_state.hpp"
#include "settings.hpp"
#include "store/store.hpp"
#include "zv/answer.h"

namespace lab {

// The most of a command's output an answer carries.
inline constexpr std::size_t kOutputLimit = ZV_ANSWER_SIZE - 1;

// Where a request's end goes (its line in the request log).
using Finished = std::function<void(const Reply&)>;

// What one request brings the router it is for.
struct Call {
    const RouterEntry& entry;     // as the store holds it, read once for this request
    const LabSettings& settings;  // the lab's, as they are for this request
    // The other host that simulates the router, in a store several hosts
    // share; empty when it is this one, or none.
    const std::string& elsewhere;
    int client = -1;  // the caller's connection: when it hangs up, what the request started ends
    // Where the request's end goes (the request log), when the router
    // answered the caller itself (Reply::handed_off), once it has.
    Finished finished{};
};

class Router {
public:
    virtual ~Router() = default;
    virtual RouterKind kind() const = 0;

    // Runs `command` with the router's /bin/sh -c: its exit status and its
    // output (at most kOutputLimit bytes, without the line ends that close
    // it), as soon as that shell ends. A router may answer the caller
    // itself: it returns handed_off at once and tells call.finished later.
    virtual Reply run(const Call& call, const std::string& command) = 0;
    // An interactive shell on the terminal that came with the request (a
    // pseudo-terminal of the router's own, which the caller relays) until
    // it exits or the caller goes: its exit status.
    virtual Reply shell(const Call& call, const std::string& term, std::span<const int> terminal) = 0;
    // remote_reconnect: the router reached afresh with its stored settings.
    virtual Reply reconnect(const Call& call) = 0;
    // remote_close_conn: what the service holds open to it is let go.
    virtual Reply disconnect(const Call& call) = 0;
    // The store holds `now` for the router in place of call.entry's settings.
    virtual void changed(const Call& call, const Settings& now) = 0;

    virtual Reply start(const Call& call) = 0;
    // Started unless it was stopped by hand or reboots: the lab holds its
    // routers up. A kind the lab does not run has nothing to start.
    virtual Reply bring_up(const Call&) { return done(); }
    // Every process of it ends; it stays down until started.
    virtual Reply stop(const Call& call) = 0;
    // Stopped, its requests refused for `seconds`, then started afresh.
    virtual Reply reboot(const Call& call, long seconds) = 0;
    // The host key it shows now becomes the one the lab knows.
    virtual Reply accept_key(const Call& call) = 0;
    // Everything of it ends: the router is being removed, or changed kind.
    virtual void forget() = 0;
    // How it is, for the service's status.
    virtual RouterStatus state() = 0;
    // A router of a kind that answers from a recording (kinds.hpp) answers
    // every request for it here but the lookups of its settings: its
    // settings' changes too, which the service stores only when the
    // recording says they were done.
    virtual Reply replay(const Call&, const Recorded&) { return refused("this router answers from no recording"); }
};

}  // namespace lab

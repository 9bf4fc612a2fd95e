// A router's state as every view of the lab shows it (zvlab list, its
// --json, the dashboard's overview, graph and legend): one name from a
// short list and why, made here alone from what the lab service says.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "store/store.hpp"

namespace lab {

// What the lab service says of a router it has met (lab/wire/status.h).
struct RouterStatus {
    RouterKind kind = RouterKind::simulated;
    std::string state{};   // up, starting, stopped, rebooting, down; connected, connecting, no session; replay
    std::string how{};     // without a session: refused, lost or closed
    std::string reason{};  // why it is down, or has no session
    long left = 0;         // the seconds a reboot has left
    long sessions = 0;
    std::string where{};  // a real router's address and port
    std::string file{};   // a replayed router's recording; empty while none has been read
    long answered = 0, missed = 0;

    bool operator==(const RouterStatus&) const = default;
};

// The lab service's answer to a status request.
struct ServiceStatus {
    long pid = 0, uptime = 0;
    std::map<int, RouterStatus> routers{};

    bool operator==(const ServiceStatus&) const = default;
};
// As the wire carries it: a record of `count` texts.
std::uint32_t status_texts(const ServiceStatus& status);
std::string encoded_status(const ServiceStatus& status);
std::optional<ServiceStatus> decoded_status(const std::string& payload, std::uint32_t count);

// What zvlab service status shows: "up", "rebooting (3 s left)", "real,
// session to router31.lab:22", ...; and the whole answer, "pid <pid>, up
// <seconds> s" and a line "router <id>: <its state>" for each router.
std::string status_shown(const RouterStatus& router);
std::string service_line(const ServiceStatus& status);
std::string status_shown(const ServiceStatus& status);
// Whether anything of the router runs, to be stopped.
bool runs(const RouterStatus& router);

// How a state is coloured: settled, on its way, failed, or neither.
enum class Tone { good, passing, failed, plain };
const char* tone_name(Tone tone);  // "good", "passing", "failed", "plain"

struct RouterState {
    // A simulated router: up, starting, stopped, rebooting or down, or
    // elsewhere (another control host simulates it). A real router:
    // connected, connecting or no session. A replayed router: replay, with
    // how many requests it answered and missed.
    std::string name;
    std::string reason;        // why, or what it has; empty when the name says all
    std::optional<long> left;  // the seconds a reboot has left
    Tone tone = Tone::plain;

    // "<name>: <reason>", or the name alone.
    std::string shown() const { return reason.empty() ? name : name + ": " + reason; }
};

// The state of `entry` in `service` (nothing when no service runs);
// `elsewhere`: the control host that simulates it, when another does.
RouterState router_state(const RouterEntry& entry, const ServiceStatus* service,
                         const std::optional<std::string>& elsewhere);

}  // namespace lab

// A router's state as every view of the lab shows it (zvlab list, its
// --json, the dashboard's overview, graph and legend): one name from a
// short list and why, made here alone from what the lab service says.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "store/store.hpp"

namespace lab {

// The lab service's answer to a status request: "pid <pid>, up <seconds>
// s", then "router <id>: <what it says of it>" for each router it has met.
struct ServiceStatus {
    long pid = 0, uptime = 0;
    std::map<int, std::string> routers;
};
ServiceStatus read_service_status(const std::string& answer);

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

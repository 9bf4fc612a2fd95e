// Links between the routers' interfaces, made in the control host between
// its ends of the two interfaces: a bridge of the link's own for a plain
// link, a frame mover for one with delay, jitter or loss (this kernel has
// no qdisc for them), tbf on both ends for a rate. A link that is down, or
// one of whose routers is not running, has its ends down: the router at
// the other end sees its carrier go. A link is made once it carries
// frames: the kernel brings an interface into use a moment after its
// carrier comes, and drops what is sent over it until then.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "network.hpp"
#include "spawn.hpp"

namespace lab::net {
namespace {

constexpr int kMoverReadyMs = 10000;
constexpr int kCarryMs = 10000;

std::string bridge_of(const Link& link) { return "z" + std::to_string(link.id); }

bool impaired(const Link& link) { return link.delay_ms > 0 || link.jitter_ms > 0 || link.loss_ppm > 0; }

// tbf's bucket holds 10 ms at the rate, and at least a few full frames.
std::string tbf(const std::string& dev, int kbit) {
    const long burst = std::max(16000L, kbit * 1000L / 8 / 100);
    return "qdisc replace dev " + dev + " root tbf rate " + std::to_string(kbit) + "kbit burst " +
           std::to_string(burst) + " latency 200ms\n";
}

// How an end stands, from what `ip -json -details link show` says of it:
// it carries frames once the kernel runs it (its operational state up,
// which comes with its queue) and, as a port of the link's bridge in the
// control host, forwards. A router's own bridges are its own.
enum class Carrier { carries, coming, down };
Carrier carrier_of(const std::string& shown, bool in_control_host, std::string& state) {
    const auto parsed = nlohmann::json::parse(shown, nullptr, false);
    if (!parsed.is_array() || parsed.empty() || !parsed[0].is_object()) return state = "not there", Carrier::down;
    const nlohmann::json& end = parsed[0];
    const auto flags = end.find("flags");
    if (flags == end.end() || !flags->is_array() || std::find(flags->begin(), flags->end(), "UP") == flags->end())
        return state = "down", Carrier::down;
    // UNKNOWN: a kind of interface that tells no carrier (a veth always does).
    const std::string operational = end.value("operstate", "");
    if (operational == "DOWN" || operational == "LOWERLAYERDOWN") return state = "without carrier", Carrier::coming;
    if (operational != "UP" && operational != "UNKNOWN") {
        state = operational;
        std::transform(state.begin(), state.end(), state.begin(), [](unsigned char c) { return std::tolower(c); });
        return Carrier::coming;
    }
    const auto info = end.find("linkinfo");
    if (!in_control_host || info == end.end() || !info->is_object() || info->value("info_slave_kind", "") != "bridge")
        return Carrier::carries;
    const auto data = info->find("info_slave_data");
    if (data != info->end() && data->is_object() && data->value("state", "") == "forwarding") return Carrier::carries;
    return state = "not forwarding yet", Carrier::coming;
}

}  // namespace

Status Network::await_carrier(const Made& made) {
    struct End {
        std::string device, of;
        int netns;  // -1: the control host's own
    };
    std::vector<End> ends = {{made.plan.peer_a, "the control host", -1}, {made.plan.peer_b, "the control host", -1}};
    for (const auto& [router, peer] :
         {std::pair{made.plan.link.a, made.plan.peer_a}, {made.plan.link.b, made.plan.peer_b}})
        if (const auto found = attached_.find(router); found != attached_.end())
            for (const Interface& interface : found->second.interfaces)
                if (record_peer(router, interface.type) == peer)
                    ends.push_back({interface.name, "router " + std::to_string(router), found->second.netns});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCarryMs);
    for (const End& end : ends) {
        for (;;) {
            const auto shown = show(end.device, end.netns);
            std::string state = shown ? "" : shown.why();
            const Carrier now = shown ? carrier_of(*shown, end.netns < 0, state) : Carrier::down;
            if (now == Carrier::carries) break;
            // A router's own interface that root inside took down or away
            // is the router's doing, as on a real one.
            if (end.netns >= 0 && now == Carrier::down) break;
            if (std::chrono::steady_clock::now() > deadline)
                return Failure{"link " + std::to_string(made.plan.link.id) + " carries no frames after " +
                               std::to_string(kCarryMs / 1000) + " s: " + end.device + " of " + end.of + " is " +
                               state};
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    return {};
}

bool Network::has_end(int router, const std::string& peer) const {
    const auto found = attached_.find(router);
    if (found == attached_.end()) return false;
    return std::any_of(found->second.interfaces.begin(), found->second.interfaces.end(),
                       [&](const Interface& interface) { return record_peer(router, interface.type) == peer; });
}

Status Network::connect(Made& made) {
    const Link& link = made.plan.link;
    const std::string& a = made.plan.peer_a;
    const std::string& b = made.plan.peer_b;
    if (link.rate_kbit > 0)
        if (Status shaped = batch(kTc, tbf(a, link.rate_kbit) + tbf(b, link.rate_kbit)); !shaped) return shaped;
    const std::string ends_up = "link set " + a + " up\nlink set " + b + " up\n";
    if (!impaired(link)) {
        const std::string bridge = bridge_of(link);
        return ip("link add " + bridge + " type bridge\nlink set " + bridge + " up\nlink set " + a + " master " +
                  bridge + "\nlink set " + b + " master " + bridge + "\n" + ends_up);
    }
    if (Status up = ip(ends_up); !up) return up;
    int input[2];
    if (pipe2(input, O_CLOEXEC) != 0) return Failure{std::string("cannot make a pipe: ") + std::strerror(errno)};
    const std::string zvnet = lab_program("zvnet");
    const auto spawned = spawn_ready(
        {.argv = {zvnet, "enter", std::to_string(host_), "--", zvnet, "move", a, b, std::to_string(link.delay_ms),
                  std::to_string(link.jitter_ms), std::to_string(link.loss_ppm)},
         .env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"},
         .in = input[0],
         .out = 2,
         .err = 2},
        kMoverReadyMs);
    close(input[0]);
    const Status started = spawned.status();
    if (spawned) made.mover = *spawned;
    made.mover_input = input[1];
    if (!started) disconnect(made);
    return started ? started : Failure{"link " + std::to_string(link.id) + " could not be made: " + started.why()};
}

void Network::disconnect(Made& made) {
    if (made.mover_input >= 0) close(made.mover_input), made.mover_input = -1;
    if (made.mover > 0) {
        kill(made.mover, SIGTERM);
        while (waitpid(made.mover, nullptr, 0) < 0 && errno == EINTR) {
        }
        made.mover = -1;
    }
    const Link& link = made.plan.link;
    if (!impaired(link)) (void)ip("link del " + bridge_of(link) + "\n");
    if (link.rate_kbit > 0)
        for (const std::string& end : {made.plan.peer_a, made.plan.peer_b})
            (void)batch(kTc, "qdisc del dev " + end + " root\n");
}

Status Network::links_locked() {
    if (!link_source_ || host_ <= 0) return {};
    std::map<int, LinkPlan> wanted;
    for (LinkPlan& plan : link_source_()) wanted[plan.link.id] = std::move(plan);
    const auto ready = [&](const LinkPlan& plan) {
        return plan.link.up && has_end(plan.link.a, plan.peer_a) && has_end(plan.link.b, plan.peer_b);
    };
    // A link that changed, went, or lost an end is taken apart first.
    for (auto made = links_.begin(); made != links_.end();) {
        const auto found = wanted.find(made->first);
        if (found != wanted.end() && found->second == made->second.plan && ready(found->second)) {
            ++made;
            continue;
        }
        disconnect(made->second);
        made = links_.erase(made);
    }
    Status made_all;
    for (const auto& [id, plan] : wanted) {
        if (links_.contains(id)) continue;
        if (ready(plan)) {
            Made made{.plan = plan};
            Status carries = connect(made);
            if (carries) {
                links_[id] = made;
                carries = await_carrier(made);
            }
            if (!carries && made_all) made_all = carries;
            continue;
        }
        std::string down;
        if (has_end(plan.link.a, plan.peer_a)) down += "link set " + plan.peer_a + " down\n";
        if (has_end(plan.link.b, plan.peer_b)) down += "link set " + plan.peer_b + " down\n";
        if (!down.empty()) (void)ip(down);
    }
    return made_all;
}

}  // namespace lab::net

// Links between the routers' interfaces, made in the control host between
// its ends of the two interfaces: a bridge of the link's own for a plain
// link, a frame mover for one with delay, jitter or loss (this kernel has
// no qdisc for them), tbf on both ends for a rate. A link that is down, or
// one of whose routers is not running, has its ends down: the router at
// the other end sees its carrier go.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "network.hpp"
#include "spawn.hpp"

namespace lab::net {
namespace {

constexpr int kMoverReadyMs = 10000;

std::string bridge_of(const Link& link) { return "z" + std::to_string(link.id); }

bool impaired(const Link& link) { return link.delay_ms > 0 || link.jitter_ms > 0 || link.loss_ppm > 0; }

// tbf's bucket holds 10 ms at the rate, and at least a few full frames.
std::string tbf(const std::string& dev, int kbit) {
    const long burst = std::max(16000L, kbit * 1000L / 8 / 100);
    return "qdisc replace dev " + dev + " root tbf rate " + std::to_string(kbit) + "kbit burst " +
           std::to_string(burst) + " latency 200ms\n";
}

}  // namespace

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

void Network::links_locked() {
    if (!link_source_ || host_ <= 0) return;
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
    for (const auto& [id, plan] : wanted) {
        if (links_.contains(id)) continue;
        if (ready(plan)) {
            Made made{.plan = plan};
            if (connect(made)) links_[id] = made;
            continue;
        }
        std::string down;
        if (has_end(plan.link.a, plan.peer_a)) down += "link set " + plan.peer_a + " down\n";
        if (has_end(plan.link.b, plan.peer_b)) down += "link set " + plan.peer_b + " down\n";
        if (!down.empty()) (void)ip(down);
    }
}

}  // namespace lab::net

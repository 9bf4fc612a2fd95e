// The frame mover of an impaired link: it carries every frame between the
// control host's ends of the link's two interfaces, holding each for the
// link's delay (give or take its jitter) and losing the link's share. The
// kernel here has no qdisc for that, and packet sockets need nothing that
// root of the control host lacks, for a lab of an ordinary user too.
#include "mover.hpp"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "frame_queue.hpp"
#include "spawn.hpp"

namespace lab::net {
namespace {

using Clock = FrameQueue::Clock;

// Bytes held in each direction (frames with their headers); a frame that
// does not fit is lost, as on a router's full queue.
constexpr std::size_t kQueueBytes = 4 << 20;
// A frame with its virtio header: the kernel hands segmentation offloads
// over whole, and they leave whole, so TCP crosses at full size. A router
// sets its own end's offloads, so frames of 64 KiB come whatever this end
// would ask; the queue counts their bytes.
constexpr std::size_t kMostFrame = 65536 + 64;
// Frames taken in from one way before the mover sees to what is due.
constexpr int kTurn = 64;

struct Direction {
    int from = -1, to = -1;
    FrameQueue held{kQueueBytes};
};

int open_end(const char* name) {
    const unsigned index = if_nametoindex(name);
    if (index == 0) return -1;
    const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ALL));
    if (fd < 0) return -1;
    const int on = 1;
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_ALL);
    address.sll_ifindex = static_cast<int>(index);
    if (setsockopt(fd, SOL_PACKET, PACKET_VNET_HDR, &on, sizeof on) != 0 ||
        setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &on, sizeof on) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

class Mover {
public:
    Mover(const Impairment& impairment) : impairment_(impairment), random_(std::random_device{}()) {}

    // Takes the frames waiting on the direction's way in, a turn's worth at
    // most: a flood on one way keeps no frame that is due from leaving.
    void take(Direction& direction) {
        for (int taken = 0; taken < kTurn; ++taken) {
            const ssize_t got = recv(direction.from, buffer_.data(), buffer_.size(), 0);
            if (got <= 0) return;
            if (lost()) continue;
            // Frames leave in the order they came, as on a wire.
            Clock::time_point due = Clock::now() + held_for();
            if (!direction.held.empty()) due = std::max(due, direction.held.last_due());
            (void)direction.held.push(due, std::span(buffer_.data(), static_cast<std::size_t>(got)));
        }
    }

    // Sends what is due; the time until the next, in ms, or -1.
    static int send_due(Direction& direction) {
        const auto now = Clock::now();
        while (!direction.held.empty() && direction.held.front().due <= now) {
            const auto frame = direction.held.front().bytes;
            (void)send(direction.to, frame.data(), frame.size(), 0);
            direction.held.pop();
        }
        if (direction.held.empty()) return -1;
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(direction.held.front().due - now);
        return static_cast<int>(wait.count());
    }

private:
    bool lost() {
        return impairment_.loss_ppm > 0 &&
               std::uniform_int_distribution<int>(0, 999999)(random_) < impairment_.loss_ppm;
    }
    std::chrono::microseconds held_for() {
        long us = impairment_.delay_ms * 1000L;
        if (impairment_.jitter_ms > 0)
            us += std::uniform_int_distribution<long>(-impairment_.jitter_ms * 1000L,
                                                      impairment_.jitter_ms * 1000L)(random_);
        return std::chrono::microseconds(std::max(0L, us));
    }

    Impairment impairment_;
    std::mt19937 random_;
    std::vector<char> buffer_ = std::vector<char>(kMostFrame);
};

}  // namespace

int move_frames(const char* a, const char* b, const Impairment& impairment, int ready) {
    const int end_a = open_end(a), end_b = open_end(b);
    if (end_a < 0 || end_b < 0) {
        say_ready(ready, std::string("cannot open the link's ends ") + a + " and " + b);
        return 1;
    }
    say_ready(ready, "ok");
    close(ready);
    Direction directions[2] = {{.from = end_a, .to = end_b}, {.from = end_b, .to = end_a}};
    Mover mover(impairment);
    for (;;) {
        int wait = -1;
        for (Direction& direction : directions) {
            const int next = Mover::send_due(direction);
            if (next >= 0 && (wait < 0 || next < wait)) wait = next;
        }
        pollfd fds[3] = {{end_a, POLLIN, 0}, {end_b, POLLIN, 0}, {0, POLLIN, 0}};
        if (poll(fds, 3, wait) < 0) continue;
        // The service went away, or an end did: the link is made anew.
        if (fds[2].revents != 0 || (fds[0].revents | fds[1].revents) & (POLLERR | POLLNVAL)) return 0;
        if (fds[0].revents & POLLIN) mover.take(directions[0]);
        if (fds[1].revents & POLLIN) mover.take(directions[1]);
    }
}

}  // namespace lab::net

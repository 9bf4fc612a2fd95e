#include "inside.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "channel.hpp"
#include "fd.hpp"

namespace web {
namespace {

constexpr int kHttpsPort = 443;
// How long the router's interfaces are held for the answers that must go first.
constexpr std::chrono::seconds kLastAnswers(4);

int local_port(int fd) {
    sockaddr_in where{};
    socklen_t size = sizeof where;
    return getsockname(fd, reinterpret_cast<sockaddr*>(&where), &size) == 0 ? ntohs(where.sin_port) : 0;
}

}  // namespace

void RouterStop::hold_until_stopped(std::chrono::seconds most) {
    std::unique_lock lock(mutex_);
    ++held_;
    changed_.wait_for(lock, most, [this] { return stopping_; });
}

void RouterStop::answered() {
    std::lock_guard guard(mutex_);
    --held_;
    changed_.notify_all();
}

void RouterStop::stopping(std::chrono::seconds most) {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, most, [this] { return held_ == 0; });
}

void RouterStop::started() {
    std::lock_guard guard(mutex_);
    stopping_ = false;
}

void serve_inside(int control, const MakeServer& make, RouterStop& stop) {
    namespace channel = lab::channel;
    // A second descriptor of each socket served, to end its server by: its
    // own it closes itself, once its listening ends.
    std::vector<lab::Fd> serving;
    for (;;) {
        channel::Header header{};
        std::string text;
        channel::Descriptors passed;
        const int got = channel::receive(control, header, text, passed);
        if (got > 0 && header.type == channel::stopping) {
            passed.close_all();
            stop.stopping(kLastAnswers);
            (void)channel::send(control, {channel::stopping, 0, 0});
            continue;
        }
        // Shut down, a listening socket ends the server's wait for the next
        // connection; those it serves still get their answers.
        for (const lab::Fd& socket : serving) shutdown(socket.get(), SHUT_RDWR);
        serving.clear();
        if (got <= 0) return;
        if (header.type == channel::listen && passed.count > 0) stop.started();
        for (std::size_t i = 0; i < passed.count && header.type == channel::listen; ++i) {
            const std::shared_ptr<WebServer> server = make(local_port(passed.fd[i]) == kHttpsPort);
            lab::Fd second(fcntl(passed.fd[i], F_DUPFD_CLOEXEC, 0));
            if (!server || !second) continue;
            server->adopt(passed.fd[i]);
            passed.fd[i] = -1;
            serving.push_back(std::move(second));
            std::thread([server] { server->listen_after_bind(); }).detach();
        }
        for (std::size_t i = 0; i < passed.count; ++i)
            if (passed.fd[i] >= 0) close(passed.fd[i]);
    }
}

}  // namespace web

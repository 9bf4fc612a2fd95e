#include "inside.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "../router/channel.hpp"
#include "fd.hpp"

namespace web {
namespace {

constexpr int kHttpsPort = 443;

int local_port(int fd) {
    sockaddr_in where{};
    socklen_t size = sizeof where;
    return getsockname(fd, reinterpret_cast<sockaddr*>(&where), &size) == 0 ? ntohs(where.sin_port) : 0;
}

}  // namespace

void serve_inside(int control, const MakeServer& make) {
    namespace channel = lab::channel;
    // A second descriptor of each socket served, to end its server by: its
    // own it closes itself, once its listening ends.
    std::vector<lab::Fd> serving;
    for (;;) {
        channel::Header header{};
        std::string text;
        channel::Descriptors passed;
        const int got = channel::receive(control, header, text, passed);
        // Shut down, a listening socket ends the server's wait for the next
        // connection; those it serves still get their answers.
        for (const lab::Fd& socket : serving) shutdown(socket.get(), SHUT_RDWR);
        serving.clear();
        if (got <= 0) return;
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

// Sockets that listen inside a router, for the router's web interface,
// which runs outside it: zvnet listen makes them in the router's network
// namespace and hands them to the service over a socket pair.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "channel.hpp"
#include "network.hpp"
#include "spawn.hpp"

namespace lab::net {
namespace {

constexpr int kChannel = 4;  // zvnet listen's descriptor for the sockets it made
constexpr int kWebPorts[] = {80, 443};

// A port that may be asked for: the web interface's, and nothing else.
int port_number(const std::string& text) {
    for (const int port : kWebPorts)
        if (text == std::to_string(port)) return port;
    return 0;
}

}  // namespace

int make_listeners(const std::string& address, const std::vector<std::string>& ports) {
    std::vector<Fd> made;
    std::string why;
    in_addr parsed{};
    if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) why = "not an IPv4 address: " + address;
    for (const std::string& text : ports) {
        if (!why.empty()) break;
        const int port = port_number(text);
        if (port == 0 || made.size() == channel::kMaxDescriptors) {
            why = "not a port of the web interface: " + text;
            break;
        }
        Fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const int one = 1;
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(static_cast<uint16_t>(port));
        where.sin_addr = parsed;
        // SO_REUSEADDR alone, as the web interface's own listeners have it.
        if (!socket || setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
            bind(socket.get(), reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
            ::listen(socket.get(), SOMAXCONN) != 0)
            why = "cannot listen on " + address + ":" + text + ": " + std::strerror(errno);
        made.push_back(std::move(socket));
    }
    if (!why.empty()) return channel::send(kChannel, {channel::failed, 0, 0}, why), 1;
    int fds[channel::kMaxDescriptors];
    for (std::size_t i = 0; i < made.size(); ++i) fds[i] = made[i].get();
    return channel::send(kChannel, {channel::ready, 0, 0}, "", fds, made.size()) ? 0 : 1;
}

unsigned Network::started(int router) {
    std::lock_guard guard(mutex_);
    const auto found = attached_.find(router);
    return found == attached_.end() ? 0 : found->second.generation;
}

Result<Network::Listeners> Network::listen(int router, const std::string& address, const std::vector<int>& ports) {
    std::lock_guard guard(mutex_);
    const auto found = attached_.find(router);
    if (found == attached_.end()) return Listeners{};
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
        return Failure{std::string("cannot make a socket pair: ") + std::strerror(errno)};
    const Fd ours(ends[0]), theirs(ends[1]);
    std::vector<std::string> command = {lab_program("zvnet"), "listen", address};
    for (const int port : ports) command.push_back(std::to_string(port));
    const Status ran = run_entered(command, found->second.netns, -1, {{kChannel, theirs.get()}});
    channel::Header header{};
    std::string why;
    channel::Descriptors passed;
    // It has ended: what it sent waits in the pair.
    fcntl(ours.get(), F_SETFL, O_NONBLOCK);
    const bool answered = channel::receive(ours.get(), header, why, passed) == 1;
    Listeners made{.start = found->second.generation, .sockets = {}};
    for (std::size_t i = 0; i < passed.count; ++i) made.sockets.emplace_back(passed.fd[i]);
    if (answered && header.type == channel::ready && made.sockets.size() == ports.size()) return made;
    if (answered && header.type == channel::failed) return Failure{why};
    return Failure{ran ? "the sockets inside router " + std::to_string(router) + " could not be made" : ran.why()};
}

void Network::watch(Watcher watcher) {
    std::lock_guard guard(watch_mutex_);
    watcher_ = std::move(watcher);
}

void Network::notify(int router, bool stopping) {
    std::lock_guard guard(watch_mutex_);
    if (watcher_) watcher_(router, stopping);
}

}  // namespace lab::net

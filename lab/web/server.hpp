// The HTTP side of a router's web interface and of the lab's dashboard.
// A connection waits for its request line and headers in one thread that
// watches them all, holding no worker, under the time limit for its
// headers; once they are whole it gets a worker of its own, which serves
// its one request under the time limit for its body. The request line and
// headers are bounded before the library parses them: a client that sends
// more gets 414 or 431 at once, before any login, having made this process
// hold no more than the bound. Each client (a local user on loopback, an
// address elsewhere) may hold a bounded share of the connections and of
// the workers, so that no client, however slow or many its connections,
// keeps the others waiting.
#pragma once

#include <httplib.h>
#include <openssl/ssl.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace web {

// The longest request line, and header line, a client may send.
inline constexpr std::size_t kMostLine = 8 << 10;
// The longest request line and headers together.
inline constexpr std::size_t kMostHead = 32 << 10;
// Connections served at once, by a worker each.
inline constexpr std::size_t kMostWorkers = 256;
// Connections open at once, waiting for their headers, for a worker or
// served: past it a newcomer takes the place of the one that has waited
// longest for its headers, or is closed.
inline constexpr std::size_t kMostConnections = 512;
// Of those, what one client may hold, and how many of its own are served
// at once.
inline constexpr std::size_t kMostClientConnections = 64;
inline constexpr std::size_t kMostClientWorkers = 32;

// The lab's settings for the web interface, read once at the start.
struct Limits {
    std::size_t upload_bytes;
    std::chrono::seconds header_time, body_time;
};

// Who is at the other end of a connection.
struct Peer {
    std::string address;
    // On loopback, the user whose socket it is; unknown elsewhere, and for
    // a socket adopted from a router's network.
    std::optional<uid_t> uid;
};

class WebServer : public httplib::Server {
public:
    // Over TLS when it has a context.
    explicit WebServer(const Limits& limits, SSL_CTX* tls = nullptr);
    // Binds, and lets as many connections wait to be accepted as the system
    // allows: the library's few would make a burst of clients (uploads at
    // once) wait a second for their connection to be tried again.
    bool bind_and_listen(const std::string& address, int port) { return listen_on(address, port) > 0; }
    // The same on `port`, or on a free port when it is 0: the port, or -1.
    int listen_on(const std::string& address, int port);
    // Serves on `fd`, a socket made to listen inside the router: what comes
    // there comes through the router's own interface (inside()).
    void adopt(int fd) {
        svr_sock_ = fd;
        inside_ = true;
    }
    bool inside() const { return inside_; }
    const Limits& limits() const { return limits_; }
    // Before serving: a connection whose peer `admit` refuses gets 403 with
    // `why` once its headers are in, and nothing else.
    void admit_only(std::function<bool(const Peer&)> admit, std::string why) {
        admit_ = std::move(admit);
        refusal_ = std::move(why);
    }
    // From a handler: the request's headers passed, and its body has the
    // body's time limit from here on.
    void body_begins() const;
    // From a handler: its answer is a stream (server-sent events) that
    // lasts for as long as the client reads it, with no time limit.
    void stream_begins() const;
    // From a handler: what to do once its answer has been sent.
    void after_answer(std::function<void()> action) const;

private:
    friend class Gate;
    bool process_and_close_socket(int fd) override;
    Limits limits_;
    SSL_CTX* tls_;
    bool inside_ = false;
    std::function<bool(const Peer&)> admit_;
    std::string refusal_;
    class Gate* gate_ = nullptr;
};

// The uid of the socket at the other end of `fd`, a TCP connection over
// loopback, as the kernel's socket tables say; nothing elsewhere.
std::optional<uid_t> loopback_peer_uid(int fd);

// SO_REUSEADDR alone: a connection of an earlier run that still waits out
// its close is no obstacle, while a web interface that listens there is.
// (The library's default would add SO_REUSEPORT, under which a second
// server on the same address would start and share the connections.)
void reuse_address(int fd);

}  // namespace web

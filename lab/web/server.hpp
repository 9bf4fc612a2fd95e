// The HTTP side of a router's web interface: each connection serves one
// request, in a worker of its own, under time limits for its headers and
// its body. The request line and headers are read whole and bounded before
// the library parses them: a client that sends more gets 414 or 431 at
// once, before any login, having made this process hold no more than the
// bound.
#pragma once

#include <httplib.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace web {

// The longest request line, and header line, a client may send.
inline constexpr std::size_t kMostLine = 8 << 10;
// The longest request line and headers together.
inline constexpr std::size_t kMostHead = 32 << 10;

// The lab's settings for the web interface, read once at the start.
struct Limits {
    std::size_t upload_bytes;
    std::chrono::seconds header_time, body_time;
};

class WebServer : public httplib::Server {
public:
    // Over TLS when it has a context.
    explicit WebServer(const Limits& limits, SSL_CTX* tls = nullptr);
    // Binds, and lets as many connections wait to be accepted as the system
    // allows: the library's few would make a burst of clients (uploads at
    // once) wait a second for their connection to be tried again.
    bool bind_and_listen(const std::string& address, int port);
    // Serves on `fd`, a socket made to listen inside the router: what comes
    // there comes through the router's own interface (inside()).
    void adopt(int fd) {
        svr_sock_ = fd;
        inside_ = true;
    }
    bool inside() const { return inside_; }
    const Limits& limits() const { return limits_; }
    // From a handler: the request's headers passed, and its body has the
    // body's time limit from here on.
    void body_begins() const;
    // From a handler: its answer is a stream (server-sent events) that
    // lasts for as long as the client reads it, with no time limit.
    void stream_begins() const;
    // From a handler: what to do once its answer has been sent.
    void after_answer(std::function<void()> action) const;

private:
    bool process_and_close_socket(int fd) override;
    Limits limits_;
    SSL_CTX* tls_;
    bool inside_ = false;
};

// SO_REUSEADDR alone: a connection of an earlier run that still waits out
// its close is no obstacle, while a web interface that listens there is.
// (The library's default would add SO_REUSEPORT, under which a second
// server on the same address would start and share the connections.)
void reuse_address(int fd);

}  // namespace web

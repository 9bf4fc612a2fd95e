// The web interface inside its router. Each time the router starts, the
// service hands over sockets that listen in the router's network
// namespace, on its address, and when it stops it hands over none: what
// came before is then no longer served, and the router's address answers
// from inside the lab only while the router runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "server.hpp"

namespace web {

// A server for a socket inside the router, over TLS when `secure`; none
// when it cannot be had.
using MakeServer = std::function<std::shared_ptr<WebServer>(bool secure)>;

// The router's stop, as the answers that must go out through its
// interfaces before they go see it: a firmware image's, which reboots
// the router, is sent once the router is on its way down (its requests
// refused) and before its interfaces go, which wait for it.
class RouterStop {
public:
    // From such an answer's handler: it is held until the router stops,
    // or `most` has passed; answered() once it is sent.
    void hold_until_stopped(std::chrono::seconds most);
    void answered();
    // From the service's side: the router stops; waits, at most `most`,
    // until the answers held have gone.
    void stopping(std::chrono::seconds most);
    void started();  // a new start of the router's

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    int held_ = 0;
};

// Serves what the service hands over on `control`, each socket with a
// server of its own (over TLS on port 443), until the service closes it.
void serve_inside(int control, const MakeServer& make, RouterStop& stop);

}  // namespace web

// The web interface inside its router. Each time the router starts, the
// service hands over sockets that listen in the router's network
// namespace, on its address, and when it stops it hands over none: what
// came before is then no longer served, and the router's address answers
// from inside the lab only while the router runs.
#pragma once

#include <functional>
#include <memory>

#include "server.hpp"

namespace web {

// A server for a socket inside the router, over TLS when `secure`; none
// when it cannot be had.
using MakeServer = std::function<std::shared_ptr<WebServer>(bool secure)>;

// Serves what the service hands over on `control`, each socket with a
// server of its own (over TLS on port 443), until the service closes it.
void serve_inside(int control, const MakeServer& make);

}  // namespace web

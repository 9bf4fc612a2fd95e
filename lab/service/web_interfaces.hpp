// The routers' web interfaces (zvweb), which the service runs: each one
// started the lab's one way and waited for by the one readiness rule,
// started again when it dies, and stopped by zvlab web stop, when its
// router is forgotten, and when the service stops. Each serves inside its
// router while the router runs: every time the router starts, the lab's
// network makes the sockets there, and the web interface is handed them.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "layout.hpp"
#include "network.hpp"
#include "request.hpp"

namespace lab {

class WebInterfaces {
public:
    WebInterfaces(const LabLayout& lab, net::Network& network);
    ~WebInterfaces();
    WebInterfaces(const WebInterfaces&) = delete;
    WebInterfaces& operator=(const WebInterfaces&) = delete;

    // Starts the router's web interface, once it says it serves (and
    // serves inside the router, if that runs); done at once when it runs
    // already.
    Reply start(int router);
    // Stops it, waiting until it has ended; done when none ran.
    Reply stop(int router);
    void stop_all();

    class Supervised;

private:
    // The router started or stopped, or is `stopping`: its web interface
    // follows it.
    void router_changed(int router, bool stopping);

    const LabLayout& lab_;
    net::Network& network_;
    std::mutex mutex_;
    std::map<int, std::shared_ptr<Supervised>> running_;
};

}  // namespace lab

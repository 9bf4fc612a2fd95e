// The routers' web interfaces (zvweb), which the service runs: each one
// started the lab's one way and waited for by the one readiness rule,
// started again when it dies, and stopped by zvlab web stop, when its
// router is forgotten, and when the service stops.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "layout.hpp"
#include "request.hpp"

namespace lab {

class WebInterfaces {
public:
    explicit WebInterfaces(const LabLayout& lab) : lab_(lab) {}
    ~WebInterfaces() { stop_all(); }
    WebInterfaces(const WebInterfaces&) = delete;
    WebInterfaces& operator=(const WebInterfaces&) = delete;

    // Starts the router's web interface, once it says it serves; done at
    // once when it runs already.
    Reply start(int router);
    // Stops it, waiting until it has ended; done when none ran.
    Reply stop(int router);
    void stop_all();

    class Supervised;

private:
    const LabLayout& lab_;
    std::mutex mutex_;
    std::map<int, std::shared_ptr<Supervised>> running_;
};

}  // namespace lab

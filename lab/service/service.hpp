// What the lab service does with each request: the store (a small pool of
// connections to it), the routers it holds, their web interfaces and the
// request log. A request for a router looks the router's entry up once and
// asks the Router of the entry's kind.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "network.hpp"
#include "recorder.hpp"
#include "registry.hpp"
#include "request.hpp"
#include "request_log.hpp"
#include "router.hpp"
#include "store/listener.hpp"
#include "store/store.hpp"
#include "web_interfaces.hpp"

namespace lab {

class Service {
public:
    // The service of the lab at `lab`, on its store. `stop`: what a
    // request to end the service calls.
    Service(const LabLayout& lab, std::unique_ptr<StorePool> store, std::function<void()> stop);

    // Answers one request and writes its line in the request log.
    Reply handle(const Request& request, int client);
    // Starts, in the background, every router of this host's lab that the
    // lab holds up (all but those stopped by hand), a few at a time.
    void bring_up_all();
    // Ends every router and web interface: the service stops.
    void stop_everything();
    // What the service does while no request comes.
    void idle();

private:
    // A router's entry as a request finds it, and the other host that
    // simulates it, in a store several hosts share.
    struct Found {
        RouterEntry entry;
        std::string elsewhere;
    };
    Result<std::optional<Found>> look_up(int router);

    Reply answer(const Request& request, int client, const LabSettings& settings, const Finished& finished);
    Reply for_router(const Request& request, int client, const LabSettings& settings, const Finished& finished);
    Reply change(const Call& call, Setting setting, const std::optional<std::string>& value);
    Reply default_conf(const Call& call);
    Reply lab_command(const Call& call, const Request& request);
    Reply record(const Request& request);
    // A request of a router that answers from a recording.
    Reply replayed(const Call& call, const Request& request);
    // zvlab record start: the router's requests written to `path` from now.
    Reply start_recording(int router, const std::optional<std::string>& path);
    Reply forget(int router);
    // The router started, if the lab holds it up.
    Reply bring_up(int router, const LabSettings& settings);
    // That, and its interfaces made again.
    Reply network_changed(int router, const LabSettings& settings);
    Reply status();
    // The lab's network (network_plans.cpp): a router's plan, the links'
    // plans, and the control host.
    std::optional<net::Plan> network_plan(int router);
    std::vector<net::LinkPlan> link_plans();
    Reply control_host();

    RequestLog log_;  // first: the routers, which log the requests they answered, go before it
    std::unique_ptr<StorePool> store_;
    std::function<void()> stop_;
    const LabLayout& lab_;
    net::Network network_;  // before the routers, which it outlives
    Registry routers_;
    WebInterfaces webs_;
    Recorder recorder_;
    std::thread bringing_up_;  // of bring_up_all
    std::atomic<bool> stopping_ = false;
    const pid_t pid_;
    const std::time_t started_;
    // Keeps this host's records snapshot of a shared store current; last,
    // so that it stops first.
    std::unique_ptr<SnapshotListener> listener_;
};

}  // namespace lab

// The simulated routers as the service runs them, one kind of Router. Each
// is one object with a plain life: started on its first request (or by
// zvlab start), serving requests, stopped, rebooted. While it runs it is a
// host of its own (zvrouter), whose init the service speaks to over a
// channel. Its root is on the disk of the host whose lab added it, and it
// runs there alone.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "channel.hpp"
#include "layout.hpp"
#include "network.hpp"
#include "router.hpp"

namespace lab {

class SimulatedRouter final : public Router {
public:
    // `lab`: where its root is; `network`: the lab's network, which makes
    // its interfaces while it runs (none: it has its loopback alone).
    // It starts stopped when it was stopped by hand before (kStoppedState).
    SimulatedRouter(int id, const LabLayout& lab, net::Network* network);
    ~SimulatedRouter() override;
    SimulatedRouter(const SimulatedRouter&) = delete;
    SimulatedRouter& operator=(const SimulatedRouter&) = delete;

    RouterKind kind() const override { return RouterKind::simulated; }
    Reply run(const Call& call, const std::string& command) override;
    Reply shell(const Call& call, const std::string& term, std::span<const int> terminal) override;
    Reply reconnect(const Call& call) override;
    Reply disconnect(const Call& call) override;
    void changed(const Call& call, const Settings& now) override;
    Reply start(const Call& call) override;
    Reply bring_up(const Call& call) override;
    Reply stop(const Call& call) override;
    Reply reboot(const Call& call, long seconds) override;
    Reply accept_key(const Call& call) override;
    void forget() override;
    RouterStatus state() override;

private:
    // Why the router cannot be run here: another host runs it, or its root is gone.
    std::optional<Reply> unreachable(const Call& call) const;

    // The work itself, for the calls above.

    // Hands the caller's request to run `command` with sh -c to the
    // router's init, which answers the caller itself: its exit status, with
    // standard output and standard error together (at most kOutputLimit
    // bytes, without the line ends that close it), as soon as that shell
    // ends, even while a job it left behind runs on; or negative with the
    // reason when the router could not run it or the time limit passed.
    // When the caller hangs up first, the request's processes end. The
    // init reports each end, which goes to call.finished. 0, or negative
    // with the reason in `error` when it could not be handed over.
    int hand_over(const Call& call, const std::string& command, std::string& error);
    // Runs an interactive shell on the router with `terminal` (the router's
    // own pseudo-terminal, which the caller relays) as its controlling
    // terminal, until it exits or `client` hangs up; its exit status, or
    // negative with the reason in `error`.
    int shell(const std::string& term, int terminal, int client, std::string& error);
    // Starts the router if it does not run; false with the reason if it cannot.
    bool start(std::string& error);
    // Ends every process of the router; it stays down until started.
    void stop();
    // Stops the router and refuses its requests for `seconds`; then it
    // starts afresh by itself.
    void reboot(long seconds);

    // Whether it was stopped by hand, as its root keeps it; and keeping it.
    bool stopped_by_hand() const;
    Status keep_stopped(bool stopped) const;
    // While it reboots: what its requests are told.
    long reboot_left() const;  // the seconds a reboot has left
    // Why a request is refused now: it reboots or was stopped; the lock held.
    std::optional<std::string> refusal() const;

    enum class State { down, starting, up, stopped };
    bool start_locked(std::unique_lock<std::mutex>& lock, std::string& error);
    // Whether a request may go to the router now, started first if it must
    // be; false with the reason.
    bool take_request(std::unique_lock<std::mutex>& lock, std::string& error);
    // A request the init answered.
    void handed_back(std::uint64_t request, const Reply& reply);
    Status attach(channel::Descriptors& passed);
    // Ends the return a reboot awaits, for good: the router goes.
    void close_restarter();
    void read_channel(int channel);
    bool send_end(std::uint64_t request);
    // A request's end: it waits no more; why its router went away, if it
    // did and said why (": ..."), else empty.
    std::string finish(std::uint64_t request);
    // Sends a request to the router's init, started first if it must be;
    // its exit status will come on `done`. 0, or negative with the reason.
    int send_request(int type, const std::string& text, const int* fds, std::size_t count, int done,
                     std::uint64_t& request, std::string& error);

    const int id_;
    const RouterRoot root_;
    net::Network* const network_;
    std::mutex mutex_;
    std::condition_variable changed_;
    State state_ = State::down;
    // From a reboot's stop until its down time is over; its requests are refused meanwhile.
    bool rebooting_ = false;
    std::chrono::steady_clock::time_point rebooting_until_{};
    int channel_ = -1;
    pid_t host_ = -1;
    std::thread reader_;
    std::thread restarter_;  // of the last reboot
    bool closing_ = false;
    std::map<std::uint64_t, int> pending_;       // request → the write end of its done pipe
    std::map<std::uint64_t, std::string> gone_;  // request → why its router went away meanwhile
    // The requests the init answers: the service's own end of each
    // caller's connection, to answer it should the router go away first,
    // and where the request's end goes.
    struct HandedOver {
        int client;
        Finished finished;
    };
    std::map<std::uint64_t, HandedOver> handed_;
    std::uint64_t next_request_ = 1;
};

}  // namespace lab

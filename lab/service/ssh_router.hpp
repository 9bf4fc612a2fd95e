// A real router, reached over SSH: one kind of Router. The service holds
// one authenticated session per router, warm between tool runs, and runs
// each command as an exec channel of its own on it; commands that come at
// once share the session. One thread of the router's own drives the
// session, so that libssh meets one thread per session. (The calls of the
// Router interface are in ssh_calls.cpp, the session's work here.)
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "router.hpp"

namespace lab {

// What a session is made of: the router's settings as the store holds
// them, and the lab's own.
struct SshTarget {
    std::string address, port, user, pass;
    long connect_timeout = 10, keepalive_interval = 30, idle_timeout = 600;
};

class SshRouter final : public Router {
public:
    explicit SshRouter(int id);
    ~SshRouter() override;
    SshRouter(const SshRouter&) = delete;
    SshRouter& operator=(const SshRouter&) = delete;

    RouterKind kind() const override { return RouterKind::ssh; }
    Reply run(const Call& call, const std::string& command) override;
    Reply shell(const Call& call, const std::string& term, std::span<const int> terminal) override;
    Reply reconnect(const Call& call) override;
    Reply disconnect(const Call& call) override;
    void changed(const Call& call, const Settings& now) override;
    Reply start(const Call& call) override;
    Reply stop(const Call& call) override;
    Reply reboot(const Call& call, long seconds) override;
    Reply accept_key(const Call& call) override;
    void forget() override;
    std::string state() override;

    struct Job;

private:
    // The work itself, for the calls above.

    // As Router::run: the command's exit status, its output in `output`
    // (at most `limit` bytes, without the line ends that close it), as soon
    // as the router reports the status; negative with the reason when it
    // could not be run.
    int run(const SshTarget& target, const std::string& command, int client, long timeout, std::size_t limit,
            std::string& output, bool& abandoned);
    // Drops the session and connects afresh; false with the reason.
    bool reconnect(const SshTarget& target, std::string& error);
    // Forgets the key the lab knew for the router and records the one it
    // shows now; false with the reason.
    bool accept_key(const SshTarget& target, std::string& error);
    // Closes the session: the next request connects with the settings of then.
    void drop();

    int submit(const std::shared_ptr<Job>& job, int client, long timeout, bool& abandoned);
    // A job on the session itself (a reconnect, a key accepted); false with the reason.
    bool session_job(int kind, const SshTarget& target, std::string& error);
    void drive();

    const int id_;
    std::mutex mutex_;
    std::deque<std::shared_ptr<Job>> queue_;
    bool drop_ = false, stopping_ = false;
    std::string state_ = "no session";
    int wake_ = -1;  // an eventfd the driving thread waits on beside the session
    std::thread driver_;
};

// The lab's own known hosts: the keys its real routers showed first.
std::string known_hosts_path();

}  // namespace lab

// A real router, reached over SSH: one kind of Router. The service holds
// authenticated sessions to it, warm between tool runs, and runs each
// command as an exec channel of its own; commands that come at once share a
// session, and those beyond what the server lets one session open wait for
// a channel or get another session, up to the lab's limit, as does a steady
// stream of them that keeps a session's server busy. One thread of
// the router's own drives its sessions (see ssh_driver.hpp), so that libssh
// meets one thread per session. (The calls of the Router interface are in
// ssh_calls.cpp, the requests' side of the driving thread here.)
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "router.hpp"
#include "ssh_job.hpp"
#include "ssh_session.hpp"

namespace lab {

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
    RouterStatus state() override;

private:
    // The work itself, for the calls above.

    // As Router::run: the command's exit status, its output in `output`
    // (at most `limit` bytes, without the line ends that close it), as soon
    // as the router reports the status; negative with the reason when it
    // could not be run.
    int run(const SshTarget& target, const std::string& command, int client, long timeout, std::size_t limit,
            std::string& output, bool& abandoned);
    // Makes sure of a session with these settings: one that has them
    // already is kept, others finish their requests and close; false with
    // the reason.
    bool reconnect(const SshTarget& target, std::string& error);
    // Forgets the key the lab knew for the router and records the one it
    // shows now; false with the reason.
    bool accept_key(const SshTarget& target, std::string& error);
    // Closes the sessions now, ending their requests: the next request
    // connects afresh.
    void drop();

    int submit(const std::shared_ptr<SshJob>& job, int client, long timeout, bool& abandoned);
    // A job on the sessions themselves (a reconnect, a key accepted); false with the reason.
    bool session_job(int kind, const SshTarget& target, std::string& error);

    const int id_;
    SshMailbox mailbox_;
    std::thread driver_;
};

}  // namespace lab

// What one real router's driving thread does: a small state machine over
// the router's sessions and the requests on them. A request waits for a
// channel, has one opened, starts its command, runs, and is answered; a
// session is connected (one attempt at a time, on a thread of its own, so
// that the sessions there go on meanwhile), serves, is retired when the
// router's settings change, and is closed when idle, lost or hung.
// Everything here but the attempts runs on the driving thread, without
// blocking: the sessions' side in ssh_driver.cpp, the requests' in
// ssh_channels.cpp.
#pragma once

#include <libssh/libssh.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ssh_job.hpp"
#include "ssh_session.hpp"

namespace lab {

// Closes the job's channel, if it has one.
void close_channel(SshJob& job);

class SshDriver {
public:
    SshDriver(int router, SshMailbox& mailbox);
    ~SshDriver();
    SshDriver(const SshDriver&) = delete;
    SshDriver& operator=(const SshDriver&) = delete;
    // Drives the router's sessions until the service stops.
    void run();

private:
    using Job = SshJob;
    using JobPtr = std::shared_ptr<Job>;
    using Phase = Job::Phase;
    using Clock = std::chrono::steady_clock;

    // A session's server runs its channels in one process: a steady stream
    // of requests keeps that process busy, and more sessions share the
    // stream among more of them. Its last this many answers show the pace.
    static constexpr std::size_t kPaceAnswers = 16;
    struct Link {  // a session in use
        std::unique_ptr<SshSession> session;
        std::vector<JobPtr> jobs;        // its channels, opening to running
        std::size_t capacity, peak = 0;  // channels it may have open, as learnt; the most it had
        bool retired = false;            // takes no new request: made with older settings
        Clock::time_point last_used = Clock::now(), full_until{};
        std::array<Clock::time_point, kPaceAnswers> answered{};  // when its last requests were answered
        std::size_t answers = 0;
    };
    struct Attempt {  // a connection being made, on a thread of its own
        SshTarget target;
        unsigned generation = 0;
        std::atomic<bool> over{false};
        Result<std::unique_ptr<SshSession>> outcome{Failure{}};
        std::thread thread;
    };

    // The requests that came, and what they ask.
    bool take_mail();
    void receive(const JobPtr& job);
    void follow(const SshTarget& target);
    // Connection attempts.
    bool attempting() const;
    void start_attempt();
    void attempts_over();
    void connected(std::unique_ptr<SshSession> session);
    void not_connected(const std::string& why);
    void answer_session_jobs();
    // Requests on channels.
    void place_waiting();
    Link* free_link();
    bool serves(const Link& link, Clock::time_point now) const;
    bool all_busy(Clock::time_point now) const;
    void open_channel(Link& link, const JobPtr& job);
    void advance(Link& link);
    bool step(Link& link, const JobPtr& job);
    void refused(Link& link, const JobPtr& job);
    void sweep_cancelled();
    void collect(Link& link);
    Clock::time_point channels_due(const Link& link) const;
    // Sessions.
    std::size_t usable_links() const;
    void check_links();
    std::list<Link>::iterator close_link(std::list<Link>::iterator link, const std::string& why,
                                         const RouterStatus& down);
    void drop_links();
    void hand_on_opening(Link& link);
    // What the requesters see.
    void finish(Job& job, int status, bool failed, const std::string& text);
    void answer(Job& job, int status, bool failed, const std::string& text);
    bool cancelled(const Job& job) const;
    void publish_state();
    std::uint64_t heard() const;
    int poll_wait() const;

    const int id_;
    const std::string name_;  // "router <id>"
    SshMailbox& mailbox_;
    ssh_event event_;
    SshTarget target_;  // the newest settings a request brought
    bool targeted_ = false;
    // Grows when the settings change or the sessions are dropped: an
    // attempt made before gives no session.
    unsigned generation_ = 0;
    std::list<Link> links_;
    std::list<JobPtr> waiting_;  // for a channel, or (reconnects, keys accepted) for a session
    std::list<std::unique_ptr<Attempt>> attempts_;
    std::size_t capacity_;  // channels a session of the router may have open, once learnt
    Clock::time_point next_extra_{};
    RouterStatus down_ = no_session("", "");  // the state while there is no session
};

}  // namespace lab

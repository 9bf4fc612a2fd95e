#include "ssh_driver.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "ssh_known_hosts.hpp"

namespace lab {
namespace {

using namespace std::chrono_literals;
using Job = SshJob;

// After a failed attempt at one more session beside those that serve.
constexpr auto kExtraPause = 1s;
constexpr std::size_t kUnknown = std::numeric_limits<std::size_t>::max();

}  // namespace

SshDriver::SshDriver(int router, SshMailbox& mailbox)
    : id_(router),
      name_("router " + std::to_string(router)),
      mailbox_(mailbox),
      event_(ssh_event_new()),
      capacity_(kUnknown) {
    ssh_event_add_fd(
        event_, mailbox_.wake, POLLIN,
        [](socket_t fd, int, void*) {
            std::uint64_t count;
            (void)!read(fd, &count, sizeof count);
            return 0;
        },
        nullptr);
}

SshDriver::~SshDriver() {
    for (const auto& attempt : attempts_) attempt->thread.join();
    while (!links_.empty()) close_link(links_.begin(), "the lab service stops", down_);
    for (const JobPtr& job : waiting_) answer(*job, -1, true, "the lab service stops");
    ssh_event_remove_fd(event_, mailbox_.wake);
    ssh_event_free(event_);
}

void SshDriver::run() {
    for (;;) {
        check_links();
        if (!take_mail()) return;
        attempts_over();
        sweep_cancelled();
        place_waiting();
        // A call of libssh that waits for one channel reads what came for
        // the others too: what it read, the poll would not wake for.
        const std::uint64_t before = heard();
        for (Link& link : links_) advance(link);
        publish_state();
        ssh_event_dopoll(event_, heard() == before ? poll_wait() : 0);
        for (Link& link : links_) {
            advance(link);
            collect(link);
        }
    }
}

// ---- the requests that came

bool SshDriver::take_mail() {
    std::deque<JobPtr> fresh;
    bool drop, stopping;
    {
        std::lock_guard guard(mailbox_.mutex);
        fresh.swap(mailbox_.queue);
        drop = std::exchange(mailbox_.drop, false);
        stopping = mailbox_.stopping;
    }
    if (stopping) {
        for (const JobPtr& job : fresh) answer(*job, -1, true, "the lab service stops");
        return false;
    }
    if (drop) drop_links();
    for (const JobPtr& job : fresh) receive(job);
    return true;
}

void SshDriver::receive(const JobPtr& job) {
    follow(job->target);
    switch (job->kind) {
    case Job::command: waiting_.push_back(job); return;
    case Job::reconnect:
        if (usable_links() > 0) return answer(*job, 0, false, "");  // it has these settings
        waiting_.push_back(job);
        return;
    case Job::accept_key:
        if (Status forgot = forget_host_key(job->target.address, job->target.port); !forgot)
            return answer(*job, -1, true, forgot.why());
        // The sessions there finish their requests; the next one records
        // the key shown now.
        for (Link& link : links_) link.retired = true;
        ++generation_;
        waiting_.push_back(job);
        return;
    }
}

// A request brings the settings as the store holds them now. New ones
// retire the sessions made with the old: they take no more requests and
// close once theirs are done. A change that changes nothing, or only what
// no session is made of (the protocol), keeps them.
void SshDriver::follow(const SshTarget& target) {
    const bool same = targeted_ && target.same_login(target_);
    target_ = target;
    targeted_ = true;
    if (same) return;
    for (Link& link : links_) link.retired = true;
    ++generation_;
    capacity_ = kUnknown;
}

// ---- connection attempts: one at a time, and its outcome is everyone's

bool SshDriver::attempting() const {
    return std::any_of(attempts_.begin(), attempts_.end(),
                       [this](const auto& attempt) { return attempt->generation == generation_; });
}

void SshDriver::start_attempt() {
    auto attempt = std::make_unique<Attempt>();
    attempt->target = target_;
    attempt->generation = generation_;
    Attempt* made = attempt.get();
    attempt->thread = std::thread([made, router = id_, &mailbox = mailbox_] {
        made->outcome = SshSession::connect(router, made->target);
        made->over = true;
        mailbox.ring();
    });
    attempts_.push_back(std::move(attempt));
}

void SshDriver::attempts_over() {
    for (auto it = attempts_.begin(); it != attempts_.end();) {
        if (!(*it)->over) {
            ++it;
            continue;
        }
        (*it)->thread.join();
        const std::unique_ptr<Attempt> attempt = std::move(*it);
        it = attempts_.erase(it);
        // One made with settings since changed, or before a drop, gives
        // nothing: its session closes with it.
        if (attempt->generation != generation_) continue;
        if (attempt->outcome)
            connected(std::move(*attempt->outcome));
        else
            not_connected(attempt->outcome.why());
    }
}

void SshDriver::connected(std::unique_ptr<SshSession> session) {
    ssh_event_add_session(event_, session->get());
    links_.push_back(Link{std::move(session), {}, capacity_});
    answer_session_jobs();
}

void SshDriver::not_connected(const std::string& why) {
    if (usable_links() > 0) {
        // One more session could not be had: those there serve the waiting
        // requests in turn.
        next_extra_ = Clock::now() + kExtraPause;
        return answer_session_jobs();
    }
    // Everyone who waited on the attempt hears its outcome at once.
    for (const JobPtr& job : waiting_) answer(*job, -1, true, why);
    waiting_.clear();
    down_ = no_session("refused", why);
}

// Those that waited for a session have one.
void SshDriver::answer_session_jobs() {
    waiting_.remove_if([this](const JobPtr& job) {
        if (job->kind == Job::command) return false;
        answer(*job, 0, false, "");
        return true;
    });
}

// ---- sessions

std::size_t SshDriver::usable_links() const {
    return static_cast<std::size_t>(std::count_if(
        links_.begin(), links_.end(), [](const Link& link) { return !link.retired && link.session->alive(); }));
}

void SshDriver::check_links() {
    const auto now = Clock::now();
    const auto interval = std::chrono::seconds(target_.keepalive_interval);
    const auto timeout = std::chrono::seconds(target_.keepalive_timeout);
    const auto idle = std::chrono::seconds(target_.idle_timeout);
    for (auto it = links_.begin(); it != links_.end();) {
        if (!it->session->alive())
            it = close_link(it, "the connection to " + name_ + " was lost during the request",
                            no_session("lost", "lost"));
        else if (!it->session->answering(now, interval, timeout, !it->jobs.empty()))
            it = close_link(it, name_ + " stopped answering", no_session("lost", "it stopped answering"));
        else if (it->jobs.empty() && it->retired)
            it = close_link(it, "", down_);
        else if (it->jobs.empty() && now - it->last_used > idle)
            it = close_link(it, "",
                            no_session("closed", "closed after " + std::to_string(target_.idle_timeout) + " s idle"));
        else if (it->session->suspected(now))
            hand_on_opening(*it++);
        else
            ++it;
    }
}

// A session that may be hung keeps what its server has seen, which waits
// for its verdict; the requests whose channel is still opening wait for
// another session. Their channels stay until the server answers the
// opening, and are closed then.
void SshDriver::hand_on_opening(Link& link) {
    std::list<JobPtr> again;
    for (JobPtr& job : link.jobs) {
        if (job->phase != Phase::opening) continue;
        auto left = std::make_shared<Job>();
        left->channel = std::exchange(job->channel, nullptr);
        left->phase = Phase::closing;
        left->answered = true;  // no one waits for it
        job->phase = Phase::waiting;
        again.push_back(std::exchange(job, left));
    }
    waiting_.splice(waiting_.begin(), again);
}

// Ends the session and the requests on it with `why`; those whose channel
// was still opening, of which the server has seen no command, wait for
// another.
std::list<SshDriver::Link>::iterator SshDriver::close_link(std::list<Link>::iterator link, const std::string& why,
                                                           const RouterStatus& down) {
    std::list<JobPtr> again;
    for (const JobPtr& job : link->jobs) {
        if (job->phase == Phase::opening) {
            close_channel(*job);
            job->phase = Phase::waiting;
            again.push_back(job);
        } else {
            finish(*job, -1, true, why);
        }
    }
    waiting_.splice(waiting_.begin(), again);
    ssh_event_remove_session(event_, link->session->get());
    down_ = down;
    return links_.erase(link);
}

// Closed by hand: the requests on the sessions end now.
void SshDriver::drop_links() {
    if (links_.empty()) return;
    while (!links_.empty())
        close_link(links_.begin(), name_ + ": its session was dropped", no_session("closed", "dropped"));
    ++generation_;
}

// ---- what the requesters see

void SshDriver::answer(Job& job, int status, bool failed, const std::string& text) {
    std::lock_guard guard(mailbox_.mutex);
    if (job.answered) return;
    job.answered = true;
    job.status = status;
    job.failed = failed;
    job.answer = text;
    if (job.done >= 0) (void)!write(job.done, "x", 1);
}

bool SshDriver::cancelled(const Job& job) const {
    std::lock_guard guard(mailbox_.mutex);
    return job.cancelled;
}

void SshDriver::publish_state() {
    const std::size_t usable = usable_links();
    const std::string where = host_and_port(target_.address, target_.port);
    RouterStatus state = down_;
    if (usable > 0)
        state = {.kind = RouterKind::ssh, .state = "connected", .sessions = static_cast<long>(usable), .where = where};
    else if (attempting())
        state = {.kind = RouterKind::ssh, .state = "connecting", .where = where};
    std::lock_guard guard(mailbox_.mutex);
    mailbox_.state = state;
}

std::uint64_t SshDriver::heard() const {
    std::uint64_t bytes = 0;
    for (const Link& link : links_) bytes += link.session->heard();
    return bytes;
}

// How long the poll may wait: the mail, the attempts and the sessions wake
// it; else it waits until the first thing timed is due (a drain, a pause,
// a keepalive, an idle session's end).
int SshDriver::poll_wait() const {
    {
        std::lock_guard guard(mailbox_.mutex);
        // A wake-up the requests' own calls read first is not lost.
        if (!mailbox_.queue.empty() || mailbox_.drop || mailbox_.stopping) return 0;
    }
    for (const auto& attempt : attempts_)
        if (attempt->over) return 0;
    const auto now = Clock::now();
    auto due = now + std::chrono::seconds(target_.keepalive_interval);
    // Requests that wait for a channel may get another session after a pause;
    // else a channel freed, or a session made, wakes the poll.
    if (!waiting_.empty() && next_extra_ > now) due = std::min(due, next_extra_);
    for (const Link& link : links_) {
        due = std::min(
            {due, channels_due(link),
             link.session->next_keepalive(now, std::chrono::seconds(target_.keepalive_interval),
                                          std::chrono::seconds(target_.keepalive_timeout), !link.jobs.empty())});
        if (link.jobs.empty()) due = std::min(due, link.last_used + std::chrono::seconds(target_.idle_timeout));
    }
    if (due <= now) return 0;
    // Rounded up: a poll that ends a little early finds nothing due, and waits again.
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(due - now).count());
}

}  // namespace lab

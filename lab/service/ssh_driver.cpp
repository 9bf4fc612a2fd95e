#include "ssh_driver.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "ssh_known_hosts.hpp"

namespace lab {
namespace {

using namespace std::chrono_literals;
using Job = SshRouter::Job;

// sshd reports a shell's exit as soon as it sees it, which may be before it
// has sent all the shell wrote; the rest comes until the end of the output,
// or, where a job the shell left behind holds the output open, for this long.
constexpr auto kDrainAfterExit = 200ms;
// A server frees a closed channel's place a moment after the close: a
// session that refused a channel is not asked again before this.
constexpr auto kRefusalPause = 50ms;
// A request refused this often by a session with nothing else open has
// the refusal for its answer.
constexpr int kMostRefusals = 20;
// After a failed attempt at one more session beside those that serve.
constexpr auto kExtraPause = 1s;
constexpr std::size_t kUnknown = std::numeric_limits<std::size_t>::max();

int data_arrived(ssh_session, ssh_channel, void* data, uint32_t length, int, void* userdata) {
    auto* job = static_cast<Job*>(userdata);
    if (job->received.size() < job->limit)
        job->received.append(static_cast<const char*>(data),
                             std::min<std::size_t>(length, job->limit - job->received.size()));
    return static_cast<int>(length);
}

void status_arrived(ssh_session, ssh_channel, int status, void* userdata) {
    auto* job = static_cast<Job*>(userdata);
    job->exited = true;
    job->exit_status = status;
    job->exited_at = std::chrono::steady_clock::now();
}

// A shell ended by a signal: 128 and its number, as a shell reports it.
void signal_arrived(ssh_session, ssh_channel, const char* name, int, const char*, const char*, void* userdata) {
    static const std::pair<const char*, int> numbers[] = {
        {"HUP", 1},   {"INT", 2},   {"QUIT", 3},  {"ILL", 4},   {"ABRT", 6},  {"FPE", 8},  {"KILL", 9},
        {"SEGV", 11}, {"PIPE", 13}, {"ALRM", 14}, {"TERM", 15}, {"USR1", 10}, {"USR2", 12}};
    auto* job = static_cast<Job*>(userdata);
    job->exited = true;
    job->exit_status = 255;
    job->exited_at = std::chrono::steady_clock::now();
    for (const auto& [known, number] : numbers)
        if (name && std::strcmp(name, known) == 0) job->exit_status = 128 + number;
}

void watch(Job& job) {
    job.callbacks.userdata = &job;
    job.callbacks.channel_data_function = data_arrived;
    job.callbacks.channel_exit_status_function = status_arrived;
    job.callbacks.channel_exit_signal_function = signal_arrived;
    ssh_callbacks_init(&job.callbacks);
    ssh_set_channel_callbacks(job.channel, &job.callbacks);
}

void close_channel(Job& job) {
    if (!job.channel) return;
    ssh_remove_channel_callbacks(job.channel, &job.callbacks);
    // Only an open channel has the server's number a close goes to.
    if (ssh_channel_is_open(job.channel)) ssh_channel_close(job.channel);
    ssh_channel_free(job.channel);
    job.channel = nullptr;
}

std::size_t open_channels(const std::vector<std::shared_ptr<Job>>& jobs) {
    return static_cast<std::size_t>(std::count_if(jobs.begin(), jobs.end(), [](const auto& job) {
        return job->phase == Job::Phase::starting || job->phase == Job::Phase::running;
    }));
}

}  // namespace

SshDriver::SshDriver(int router, SshRouter::Mailbox& mailbox)
    : id_(router), name_("router " + std::to_string(router)), mailbox_(mailbox), event_(ssh_event_new()),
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
        for (Link& link : links_) advance(link);
        publish_state();
        ssh_event_dopoll(event_, poll_wait());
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
    down_ = "no session: " + why;
}

// Those that waited for a session have one.
void SshDriver::answer_session_jobs() {
    waiting_.remove_if([this](const JobPtr& job) {
        if (job->kind == Job::command) return false;
        answer(*job, 0, false, "");
        return true;
    });
}

// ---- requests on channels

void SshDriver::place_waiting() {
    bool commands_wait = false;
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        if ((*it)->kind != Job::command) {
            ++it;
            continue;
        }
        Link* link = free_link();
        if (!link) {
            commands_wait = true;
            break;
        }
        open_channel(*link, *it);
        it = waiting_.erase(it);
    }
    if (waiting_.empty() || attempting() || !targeted_) return;
    const std::size_t usable = usable_links();
    // One more session only when those there are full, within the lab's limit.
    if (usable == 0 ||
        (commands_wait && usable < static_cast<std::size_t>(target_.sessions) && Clock::now() >= next_extra_))
        start_attempt();
}

SshDriver::Link* SshDriver::free_link() {
    const auto now = Clock::now();
    for (Link& link : links_)
        if (!link.retired && link.session->alive() && link.jobs.size() < link.capacity && now >= link.full_until)
            return &link;
    return nullptr;
}

void SshDriver::open_channel(Link& link, const JobPtr& job) {
    job->channel = ssh_channel_new(link.session->get());
    if (!job->channel)
        return answer(*job, -1, true, name_ + ": cannot open a channel: " + ssh_get_error(link.session->get()));
    job->phase = Phase::opening;
    link.jobs.push_back(job);
    link.last_used = Clock::now();
}

void SshDriver::advance(Link& link) {
    if (!link.session->alive()) return;  // check_links ends it
    for (std::size_t i = 0; i < link.jobs.size();) {
        const JobPtr job = link.jobs[i];
        if (step(link, job))
            ++i;
        else
            link.jobs.erase(link.jobs.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

// Takes the job on as far as the server's answers let it, without
// waiting; whether it stays on the session.
bool SshDriver::step(Link& link, const JobPtr& job) {
    switch (job->phase) {
    case Phase::opening: {
        const int opened = ssh_channel_open_session(job->channel);
        if (opened == SSH_AGAIN) return true;
        if (opened != SSH_OK) return refused(link, job), false;
        job->phase = Phase::starting;
        link.peak = std::max(link.peak, open_channels(link.jobs));
        link.capacity = std::max(link.capacity, link.peak);
        watch(*job);
        [[fallthrough]];
    }
    case Phase::starting: {
        const int started = ssh_channel_request_exec(job->channel, job->text.c_str());
        if (started == SSH_AGAIN) return true;
        if (started == SSH_OK) return job->phase = Phase::running, true;
        finish(*job, -1, true, name_ + ": cannot run the command: " + ssh_get_error(link.session->get()));
        return false;
    }
    case Phase::closing:  // given up while its channel opened: closed once it has
        if (ssh_channel_open_session(job->channel) == SSH_AGAIN) return true;
        close_channel(*job);
        return false;
    default: return true;
    }
}

// The server would not open the channel. Past the number of channels it
// lets a session have, the request waits for one of them, or another
// session; nothing of it was sent.
void SshDriver::refused(Link& link, const JobPtr& job) {
    const std::string why = ssh_get_error(link.session->get());
    ssh_channel_free(job->channel);
    job->channel = nullptr;
    job->phase = Phase::waiting;
    const bool others = link.jobs.size() > 1;
    if (link.session->alive() && !others && (link.peak == 0 || ++job->refusals > kMostRefusals))
        return answer(*job, -1, true, name_ + ": cannot open a channel: " + why);
    if (link.session->alive()) {
        link.capacity = std::max<std::size_t>(link.peak, 1);
        capacity_ = link.capacity;
        link.full_until = Clock::now() + kRefusalPause;
    }
    waiting_.push_front(job);
}

void SshDriver::sweep_cancelled() {
    waiting_.remove_if([this](const JobPtr& job) {
        if (!cancelled(*job)) return false;
        answer(*job, -1, true, name_ + ": request ended");
        return true;
    });
    for (Link& link : links_)
        std::erase_if(link.jobs, [this](const JobPtr& job) {
            if (job->phase == Phase::closing || !cancelled(*job)) return false;
            if (job->phase == Phase::opening) {
                // Its channel is closed once the server has answered the opening.
                answer(*job, -1, true, name_ + ": request ended");
                job->phase = Phase::closing;
                return false;
            }
            if (job->phase == Phase::running) ssh_channel_request_send_signal(job->channel, "KILL");
            finish(*job, -1, true, name_ + ": request ended");
            return true;
        });
}

void SshDriver::collect(Link& link) {
    if (!link.session->alive()) return;
    const auto now = Clock::now();
    std::erase_if(link.jobs, [&](const JobPtr& job) {
        if (job->phase != Phase::running) return false;
        const bool ended = ssh_channel_is_eof(job->channel) || ssh_channel_is_closed(job->channel);
        if (job->exited && (ended || now - job->exited_at > kDrainAfterExit))
            finish(*job, job->exit_status, false, job->received);
        else if (!job->exited && ssh_channel_is_closed(job->channel))
            finish(*job, -1, true, name_ + " closed the command's channel without an exit status");
        else
            return false;
        link.last_used = now;
        link.full_until = {};  // a channel's place is free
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
            it = close_link(it, "the connection to " + name_ + " was lost during the request", "no session (lost)");
        else if (!it->session->answering(now, interval, timeout))
            it = close_link(it, name_ + " stopped answering", "no session (it stopped answering)");
        else if (it->jobs.empty() && it->retired)
            it = close_link(it, "", down_);
        else if (it->jobs.empty() && now - it->last_used > idle)
            it = close_link(it, "", "no session (closed after " + std::to_string(target_.idle_timeout) + " s idle)");
        else
            ++it;
    }
}

// Ends the session and the requests on it with `why`; those whose channel
// was still opening, of which the server has seen no command, wait for
// another.
std::list<SshDriver::Link>::iterator SshDriver::close_link(std::list<Link>::iterator link, const std::string& why,
                                                           const std::string& down) {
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
    while (!links_.empty()) close_link(links_.begin(), name_ + ": its session was dropped", "no session (dropped)");
    ++generation_;
}

// ---- what the requesters see

void SshDriver::finish(Job& job, int status, bool failed, const std::string& text) {
    close_channel(job);
    answer(job, status, failed, text);
}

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
    std::string state = down_;
    if (usable == 1)
        state = "session to " + where;
    else if (usable > 1)
        state = std::to_string(usable) + " sessions to " + where;
    else if (attempting())
        state = "connecting to " + where;
    std::lock_guard guard(mailbox_.mutex);
    mailbox_.state = state;
}

// How long the poll may wait: the mail and the sessions wake it, and what
// is timed is looked at this often.
int SshDriver::poll_wait() const {
    {
        std::lock_guard guard(mailbox_.mutex);
        // A wake-up the requests' own calls read first is not lost.
        if (!mailbox_.queue.empty() || mailbox_.drop || mailbox_.stopping) return 0;
    }
    for (const Link& link : links_)
        for (const JobPtr& job : link.jobs)
            if (job->exited) return 20;
    return waiting_.empty() ? 500 : 50;
}

}  // namespace lab

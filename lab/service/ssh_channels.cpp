// The requests' side of a real router's driving thread: a request waits
// for a channel, has one opened, starts its command, runs and is answered.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "ssh_driver.hpp"

namespace lab {
namespace {

using namespace std::chrono_literals;
using Job = SshJob;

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
// A session busy enough for another beside it: this many channels on it,
// and its last answers (SshDriver::kPaceAnswers) within this time; a few
// hundred requests a second, where one server process alone tops out at
// about a thousand.
constexpr std::size_t kBusyChannels = 4;
constexpr auto kPaceWindow = 100ms;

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

std::size_t open_channels(const std::vector<std::shared_ptr<Job>>& jobs) {
    return static_cast<std::size_t>(std::count_if(jobs.begin(), jobs.end(), [](const auto& job) {
        return job->phase == Job::Phase::starting || job->phase == Job::Phase::running;
    }));
}

}  // namespace

void close_channel(SshJob& job) {
    if (!job.channel) return;
    ssh_remove_channel_callbacks(job.channel, &job.callbacks);
    // Only an open channel has the server's number a close goes to.
    if (ssh_channel_is_open(job.channel)) ssh_channel_close(job.channel);
    ssh_channel_free(job.channel);
    job.channel = nullptr;
}

void SshDriver::place_waiting() {
    bool placed = false, commands_wait = false;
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
        placed = true;
    }
    if (attempting() || !targeted_) return;
    const std::size_t usable = usable_links();
    const auto now = Clock::now();
    if (usable == 0) {
        if (!waiting_.empty()) start_attempt();
        return;
    }
    // One more session, within the lab's limit, when those there are full,
    // or when their servers keep pace with a steady stream that goes on.
    if ((commands_wait || (placed && all_busy(now))) && usable < static_cast<std::size_t>(target_.sessions) &&
        now >= next_extra_)
        start_attempt();
}

// The serving session with the fewest channels, of those with room for one more.
SshDriver::Link* SshDriver::free_link() {
    const auto now = Clock::now();
    Link* freest = nullptr;
    for (Link& link : links_)
        if (serves(link, now) && link.jobs.size() < link.capacity && now >= link.full_until &&
            (!freest || link.jobs.size() < freest->jobs.size()))
            freest = &link;
    return freest;
}

// Whether the session takes new requests: usable, and not suspected of
// being hung.
bool SshDriver::serves(const Link& link, Clock::time_point now) const {
    return !link.retired && link.session->alive() && !link.session->suspected(now);
}

// Whether every serving session has several channels and has answered its
// last kPaceAnswers requests within kPaceWindow.
bool SshDriver::all_busy(Clock::time_point now) const {
    return std::all_of(links_.begin(), links_.end(), [this, now](const Link& link) {
        if (!serves(link, now)) return true;
        const Clock::time_point oldest = link.answered[link.answers % kPaceAnswers];
        return link.jobs.size() >= kBusyChannels && link.answers >= kPaceAnswers && now - oldest <= kPaceWindow;
    });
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
        link.answered[link.answers++ % kPaceAnswers] = now;
        return true;
    });
}

// When collect() or place_waiting() has next to look at the link, with no
// word from its server: at the end of a drain after an exit, or of a pause
// after a refusal while requests wait.
SshDriver::Clock::time_point SshDriver::channels_due(const Link& link) const {
    auto due = Clock::time_point::max();
    for (const JobPtr& job : link.jobs)
        if (job->phase == Phase::running && job->exited) due = std::min(due, job->exited_at + kDrainAfterExit);
    if (!waiting_.empty() && link.full_until > Clock::now()) due = std::min(due, link.full_until);
    return due;
}

void SshDriver::finish(Job& job, int status, bool failed, const std::string& text) {
    close_channel(job);
    answer(job, status, failed, text);
}

}  // namespace lab

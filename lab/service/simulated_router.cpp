#include "simulated_router.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "channel.hpp"
#include "fd.hpp"
#include "layout.hpp"
#include "network.hpp"
#include "rootfs.hpp"
#include "server.hpp"
#include "settings.hpp"
#include "spawn.hpp"
#include "uid_range.hpp"

extern char** environ;

namespace lab {
namespace {

// What the reader writes for a request whose router went away.
constexpr int kRouterGone = INT_MIN;
constexpr int kStartTimeoutMs = 10000;

// Whether child `pid` ends within `ms` milliseconds (it is not reaped).
bool ends_within(pid_t pid, int ms) {
    const int process = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (process < 0) return false;
    pollfd ended{process, POLLIN, 0};
    const bool ends = poll(&ended, 1, ms) == 1;
    close(process);
    return ends;
}

}  // namespace

SimulatedRouter::SimulatedRouter(int id, const LabLayout& lab, net::Network* network)
    : id_(id), root_(lab.router(id)), network_(network) {
    if (stopped_by_hand()) state_ = State::stopped;
}

bool SimulatedRouter::stopped_by_hand() const {
    const auto root = RootDir::open(root_.path(), "router " + std::to_string(id_), std::nullopt);
    const auto said = root ? root->read_file(kStoppedState, 64) : Result<std::string>(Failure{root.why()});
    return said && said->starts_with("stopped");
}

Status SimulatedRouter::keep_stopped(bool stopped) const {
    if (stopped == stopped_by_hand()) return {};
    const auto root = RootDir::open(root_.path(), "router " + std::to_string(id_), std::nullopt);
    if (!root) return Failure{root.why()};
    return root->replace_file(kStoppedState, stopped ? "stopped\n" : "", Owner::lab);
}

long SimulatedRouter::reboot_left() const {
    const auto left =
        std::max(rebooting_until_ - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{});
    // Whole seconds, rounded up: "0 s left" once its start is due.
    return static_cast<long>(std::chrono::ceil<std::chrono::seconds>(left).count());
}

bool SimulatedRouter::start(std::string& error) {
    std::unique_lock lock(mutex_);
    rebooting_ = false;
    rebooting_until_ = {};
    changed_.notify_all();
    if (state_ == State::stopped) state_ = State::down;
    return start_locked(lock, error);
}

// Its interfaces are made in the network namespace it sent with its
// ready message.
Status SimulatedRouter::attach(channel::Descriptors& passed) {
    if (!network_) return {};
    if (passed.count != 1) return Failure{"it sent no network namespace"};
    passed.count = 0;
    return network_->attach(id_, passed.fd[0]);
}

bool SimulatedRouter::start_locked(std::unique_lock<std::mutex>& lock, std::string& error) {
    changed_.wait(lock, [this] { return state_ != State::starting; });
    if (state_ == State::up) return true;
    // Stopped, or rebooting, while another start was under way.
    if (state_ == State::stopped || rebooting_) return error = "it was stopped meanwhile", false;
    if (reader_.joinable()) {      // the reader of a router that ended by itself has ended too
        state_ = State::starting;  // no other start, nor a stop, joins it meanwhile
        lock.unlock();
        reader_.join();
        lock.lock();
        state_ = State::down;  // and this start goes on, the lock held
    }
    const std::string& root = root_.path();
    const LabSettings settings = LabSettings::current();
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
        return error = std::string("cannot make a channel: ") + std::strerror(errno), false;
    Fd ours(ends[0]), theirs(ends[1]);
    // Made beneath the lab's user namespace, when the lab has one.
    const auto lab_user = network_ ? network_->user_namespace() : Result<int>(-1);
    if (!lab_user) return error = lab_user.why(), false;
    const std::string program = lab_program("zvrouter");
    std::vector<std::string> args = {"zvrouter",
                                     std::to_string(id_),
                                     root,
                                     lab_program("router"),
                                     std::to_string(geteuid() != 0 && *lab_user >= 0 ? 0 : router_uid(id_)),
                                     std::to_string(settings[Key::router_tmp_size]),
                                     std::to_string(settings[Key::router_max_processes]),
                                     std::to_string(settings[Key::router_max_memory]),
                                     std::to_string(settings[Key::router_total_memory]),
                                     std::to_string(settings[Key::router_root_size])};
    args[0] = program;
    std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    // A lab built with the sanitizers has them report its routers as its other programs.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    // What it prints goes where the service's own output goes.
    const auto spawned =
        spawn({.argv = args,
               .env = env,
               .out = 1,
               .err = 2,
               .fds = *lab_user >= 0 ? std::vector<std::pair<int, int>>{{3, theirs.get()}, {4, *lab_user}}
                                     : std::vector<std::pair<int, int>>{{3, theirs.get()}}});
    if (!spawned) return error = spawned.why(), false;
    const pid_t pid = *spawned;
    theirs = Fd();

    state_ = State::starting;
    lock.unlock();
    channel::Header header{};
    std::string text;
    channel::Descriptors passed;
    pollfd ready{ours.get(), POLLIN, 0};
    const bool answered =
        poll(&ready, 1, kStartTimeoutMs) == 1 && channel::receive(ours.get(), header, text, passed) == 1;
    const Status networked = answered && header.type == channel::ready ? attach(passed) : Status();
    passed.close_all();
    const bool started = answered && header.type == channel::ready && networked;
    if (!started) {
        if (network_) network_->detach(id_);
        // One that failed ends by itself once it has put away what it
        // made (its cgroup); one that said nothing, or whose network could
        // not be made, is ended.
        if (!(answered && header.type == channel::failed) || !ends_within(pid, kStartTimeoutMs)) kill(pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    lock.lock();
    if (!started) {
        state_ = State::down;
        changed_.notify_all();
        error = !networked                                   ? networked.why()
                : answered && header.type == channel::failed ? text
                                                             : "it did not get ready";
        return false;
    }
    host_ = pid;
    channel_ = ours.release();
    state_ = State::up;
    reader_ = std::thread(&SimulatedRouter::read_channel, this, channel_);
    changed_.notify_all();
    return true;
}

// What the router's init says: the exit of each request's shell; and at
// the end, that the router is gone, and maybe why (its bound on memory or
// files, as its host process says).
void SimulatedRouter::read_channel(int channel) {
    std::string why_ended;
    for (;;) {
        channel::Header header{};
        std::string text;
        channel::Descriptors passed;
        const int got = channel::receive(channel, header, text, passed);
        passed.close_all();
        if (got <= 0) break;
        if (header.type == channel::failed) why_ended = text;
        if (header.type == channel::finished)
            handed_back(header.id, {.result = header.status, .text = text, .abandoned = header.abandoned});
        if (header.type != channel::exited) continue;
        std::lock_guard guard(mutex_);
        const auto request = pending_.find(header.id);
        if (request == pending_.end()) continue;
        (void)!write(request->second, &header.status, sizeof header.status);
        pending_.erase(request);
    }
    pid_t host;
    std::map<std::uint64_t, HandedOver> unanswered;
    {
        std::lock_guard guard(mutex_);
        for (const auto& [request, done] : pending_) {
            if (!why_ended.empty()) gone_[request] = why_ended;
            (void)!write(done, &kRouterGone, sizeof kRouterGone);
        }
        pending_.clear();
        unanswered.swap(handed_);
        host = host_;
        host_ = -1;
        close(channel_);
        channel_ = -1;
        // Down from now: the next request waits for this reader to end
        // (start_locked joins it), rather than finding no channel.
        if (state_ == State::up) state_ = State::down;
    }
    const Reply stopped = lab::unanswered("router " + std::to_string(id_) + " stopped during the request" +
                                          (why_ended.empty() ? "" : ": " + why_ended));
    for (auto& [request, handed] : unanswered) {
        send_reply(handed.client, stopped);
        if (handed.finished) handed.finished(stopped);
        close(handed.client);
    }
    // Its init has ended, and with it every process of the router and its interfaces.
    if (network_) network_->detach(id_);
    while (host > 0 && waitpid(host, nullptr, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard guard(mutex_);
    if (state_ == State::up) state_ = State::down;
    changed_.notify_all();
}

std::optional<std::string> SimulatedRouter::refusal() const {
    const std::string name = "router " + std::to_string(id_);
    if (rebooting_) return name + " is " + status_shown(RouterStatus{.state = "rebooting", .left = reboot_left()});
    if (state_ == State::stopped) return name + " is stopped (start it with: zvlab start " + std::to_string(id_) + ")";
    return std::nullopt;
}

bool SimulatedRouter::take_request(std::unique_lock<std::mutex>& lock, std::string& error) {
    if (const auto refused = refusal()) return error = *refused, false;
    std::string why;
    if (start_locked(lock, why)) return true;
    // Stopped or rebooting while it waited for a start under way.
    if (const auto refused = refusal()) return error = *refused, false;
    return error = "simulated router " + std::to_string(id_) + " could not be started: " + why, false;
}

int SimulatedRouter::hand_over(const Call& call, const std::string& command, std::string& error) {
    std::unique_lock lock(mutex_);
    if (!take_request(lock, error)) return -1;
    const int kept = fcntl(call.client, F_DUPFD_CLOEXEC, 0);
    if (kept < 0) return error = std::string("cannot keep the caller's connection: ") + std::strerror(errno), -1;
    const std::uint64_t request = next_request_++;
    handed_[request] = {kept, call.finished};
    channel::Header header{channel::serve, request, 0};
    header.timeout = static_cast<std::int32_t>(std::clamp<long>(call.settings[Key::request_timeout], 0, INT_MAX));
    header.limit = kOutputLimit;
    if (!channel::send(channel_, header, command, &call.client, 1)) {
        handed_.erase(request);
        close(kept);
        return error = "router " + std::to_string(id_) + " stopped", -1;
    }
    return 0;
}

// The init answered the caller: the request's end goes to the request
// log, and then the service's end of the connection, whose close the
// caller awaits, so that the log holds the request once the caller is done.
void SimulatedRouter::handed_back(std::uint64_t request, const Reply& reply) {
    HandedOver handed;
    {
        std::lock_guard guard(mutex_);
        const auto found = handed_.find(request);
        if (found == handed_.end()) return;
        handed = std::move(found->second);
        handed_.erase(found);
    }
    if (handed.finished) handed.finished(reply);
    close(handed.client);
}

int SimulatedRouter::send_request(int type, const std::string& text, const int* fds, std::size_t count, int done,
                                  std::uint64_t& request, std::string& error) {
    const std::string name = "router " + std::to_string(id_);
    std::unique_lock lock(mutex_);
    if (!take_request(lock, error)) return -1;
    request = next_request_++;
    pending_[request] = done;
    // The status comes straight from the router's init to `done`; the
    // service keeps its own end too, to say when the router went away.
    int sent[channel::kMaxDescriptors];
    std::copy(fds, fds + count, sent);
    sent[count] = done;
    if (!channel::send(channel_, {static_cast<channel::Type>(type), request, 0}, text, sent, count + 1)) {
        pending_.erase(request);
        return error = name + " stopped", -1;
    }
    return 0;
}

int SimulatedRouter::shell(const std::string& term, int terminal, int client, std::string& error) {
    Fd done_read, done_write;
    if (!make_pipe(done_read, done_write))
        return error = std::string("cannot make a pipe: ") + std::strerror(errno), -1;
    std::uint64_t request;
    if (send_request(channel::shell, term, &terminal, 1, done_write.get(), request, error) < 0) return -1;
    int status = kRouterGone;
    bool exited = false;
    while (!exited) {
        pollfd fds[2] = {{done_read.get(), POLLIN, 0}, {client, POLLRDHUP, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
        if (fds[0].revents)
            exited = read(done_read.get(), &status, sizeof status) == sizeof status;
        else if (fds[1].revents)
            break;
    }
    if (!exited) send_end(request);
    const std::string why = finish(request);
    if (!exited) return error = "the caller went away", -1;
    if (status == kRouterGone) return error = "router " + std::to_string(id_) + " stopped during the shell" + why, -1;
    return status;
}

std::string SimulatedRouter::finish(std::uint64_t request) {
    std::lock_guard guard(mutex_);
    pending_.erase(request);
    const auto gone = gone_.find(request);
    if (gone == gone_.end()) return "";
    const std::string why = ": " + gone->second;
    gone_.erase(gone);
    return why;
}

bool SimulatedRouter::send_end(std::uint64_t request) {
    std::lock_guard guard(mutex_);
    return channel_ >= 0 && channel::send(channel_, {channel::end, request, 0});
}

void SimulatedRouter::stop() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return state_ != State::starting; });
    // The init ends when its channel does, and the kernel ends every
    // process of the router with it.
    if (channel_ >= 0) shutdown(channel_, SHUT_RDWR);
    state_ = State::stopped;
    lock.unlock();
    if (reader_.joinable()) reader_.join();
}

void SimulatedRouter::reboot(long seconds) {
    std::chrono::steady_clock::time_point until;
    {
        std::lock_guard guard(mutex_);
        until = rebooting_until_ = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        rebooting_ = true;
        changed_.notify_all();  // an earlier reboot's return is called off
    }
    stop();
    {
        std::lock_guard guard(mutex_);
        state_ = State::down;
    }
    if (restarter_.joinable()) restarter_.join();
    // Back by itself after the down time, as a real router is: it answers
    // ping again without waiting for a request.
    restarter_ = std::thread([this, until] {
        std::unique_lock lock(mutex_);
        const auto called_off = [&] { return closing_ || rebooting_until_ != until; };
        changed_.wait_until(lock, until, called_off);
        if (called_off()) return;
        // Its requests wait for the start from now, rather than being refused.
        rebooting_ = false;
        if (state_ != State::down) return;
        std::string error;
        start_locked(lock, error);
    });
}

void SimulatedRouter::close_restarter() {
    {
        std::lock_guard guard(mutex_);
        closing_ = true;
        changed_.notify_all();
    }
    if (restarter_.joinable()) restarter_.join();
}

SimulatedRouter::~SimulatedRouter() {
    close_restarter();
    stop();
}

RouterStatus SimulatedRouter::state() {
    std::lock_guard guard(mutex_);
    if (rebooting_) return {.state = "rebooting", .left = reboot_left()};
    switch (state_) {
    case State::up: return {.state = "up"};
    case State::starting: return {.state = "starting"};
    case State::stopped: return {.state = "stopped"};
    case State::down: break;
    }
    return {.state = "down", .reason = "starts with its next request"};
}

}  // namespace lab

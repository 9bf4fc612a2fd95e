#include "serve.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "channel.hpp"
#include "codec.h"

namespace lab::router {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kPath[] = "PATH=/run/zarvel/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
// Output a background job keeps writing after its shell ended is read for
// at most this long a stretch before the request is answered.
constexpr std::size_t kDrainBound = 1 << 20;
// How long an ended request's shell has to exit before it is answered anyway.
constexpr auto kEndWait = std::chrono::seconds(5);

// What a shell's child needs, made before the clone: the child runs in the
// init's memory until it executes the shell, so it allocates nothing.
struct ShellStart {
    char* const* argv;
    char* const* envp;
    int output;  // its standard output and error; for an interactive shell also its input and terminal
    bool interactive;
    rlimit memory;
};

// The child: a session of its own, so that ending the request ends what it
// started; standard input /dev/null and the output on standard output and
// standard error, or for an interactive shell its pseudo-terminal on all
// three and as its controlling terminal (for job control and Ctrl-C).
// Not instrumented: it runs on a stack of its own, in memory it shares.
__attribute__((no_sanitize("address", "undefined"))) int start_shell(void* argument) {
    const auto& start = *static_cast<const ShellStart*>(argument);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    setsid();
    const int null = open("/dev/null", O_RDONLY);
    const int input = start.interactive ? start.output : null;
    if (null < 0 || dup2(input, 0) < 0 || dup2(start.output, 1) < 0 || dup2(start.output, 2) < 0) _exit(126);
    if (start.interactive && ioctl(0, TIOCSCTTY, 0) != 0) _exit(126);
    close_range(3, ~0U, 0);
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    umask(022);
    if (chdir("/") != 0) _exit(126);
    setrlimit(RLIMIT_AS, &start.memory);  // its own limit; the shell's memory is made at exec, under it
    // The routers' own build of the system's shell, which starts faster;
    // the system's where the lab was built without it.
    execve(kRouterShell, start.argv, start.envp);
    if (errno == ENOENT) execve("/bin/sh", start.argv, start.envp);
    _exit(127);
}

// Starts `sh -c text` (or an interactive shell with TERM=text) with a
// clean environment; its pid, or -1. The child shares the init's memory
// until it executes (CLONE_VM | CLONE_VFORK): no copy of the init's page
// tables, and the init goes on once the shell is loaded. Sharing it, the
// child may not make itself dumpable to reset its own oom_score_adj (that
// would make the init traceable), so the init lends it 0 for the moment of
// the clone, which it inherits, and takes 1000 back.
pid_t spawn_shell(const Options& options, int oom, const std::string& text, int output, bool interactive) {
    std::string router = "ZV_ROUTER=" + std::to_string(options.router),
                prompt = "PS1=router" + router.substr(10) + "# ", term = "TERM=" + text;
    char* envp[] = {const_cast<char*>(kPath),
                    router.data(),
                    const_cast<char*>("HOME=/"),
                    const_cast<char*>("LC_ALL=C"),
                    interactive ? prompt.data() : nullptr,
                    interactive ? term.data() : nullptr,
                    nullptr};
    char* command[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(text.c_str()), nullptr};
    char* shell[] = {const_cast<char*>("sh"), const_cast<char*>("-i"), nullptr};
    const auto bytes = static_cast<rlim_t>(options.max_memory_mib) << 20;
    ShellStart start{interactive ? shell : command, envp, output, interactive, {bytes, bytes}};
    alignas(64) static char stack[64 * 1024];  // the init is one thread: one child at a time uses it
    if (write(oom, "0", 1) != 1) return -1;
    const pid_t pid = clone(start_shell, stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
    (void)!write(oom, "1000", 4);
    return pid;
}

// One request of a caller whose connection the service handed over: its
// shell, the output read so far, its time limit, and the caller, who gets
// the answer from here.
struct Job {
    std::uint64_t id;
    pid_t pid = -1;
    int out = -1, client = -1;  // held by the job
    long timeout = 0;
    std::optional<Clock::time_point> deadline{}, ended{};  // its time limit; when its end was sent
    std::size_t limit, seen = 0;
    std::string output{};
    bool open = true, exited = false, abandoned = false, timed_out = false;
    int status = -1;
};

// An interactive shell: its exit status goes to `done` (the service's).
struct Shell {
    std::uint64_t id;
    int done;
};

class Init {
public:
    Init(const Options& options, int channel, int oom) : options_(options), channel_(channel), oom_(oom) {}
    [[noreturn]] void run();

private:
    void take(channel::Header& header, const std::string& text, channel::Descriptors& passed);
    void start_job(const channel::Header& header, const std::string& text, int client);
    // Reaps what ended, and answers the requests whose shells did.
    void reap();
    void end(Job& job);
    void answer(Job& job);
    // A request's end, for the service's log. Never waits for room: the
    // service may be waiting to hand this init its next request meanwhile,
    // so what does not fit now goes once the channel has room.
    void report(const channel::Header& header, const std::string& text);
    void send_reports();
    int poll_wait() const;

    const Options& options_;
    const int channel_, oom_;
    int reaped_ = -1;  // signalfd of SIGCHLD
    std::map<std::uint64_t, Job> jobs_;
    std::map<pid_t, std::uint64_t> job_of_;
    std::map<pid_t, Shell> shells_;
    std::deque<std::pair<channel::Header, std::string>> unsent_;
};

// One read: what it got is kept up to the job's limit, and counted all the same.
bool read_some(Job& job) {
    char chunk[65536];
    const ssize_t got = read(job.out, chunk, sizeof chunk);
    if (got < 0) return errno == EINTR || errno == EAGAIN;
    if (got == 0) return false;
    job.seen += static_cast<std::size_t>(got);
    if (job.output.size() < job.limit)
        job.output.append(chunk, std::min(static_cast<std::size_t>(got), job.limit - job.output.size()));
    return true;
}

void Init::start_job(const channel::Header& header, const std::string& text, int client) {
    Job job{.id = header.id, .client = client, .timeout = header.timeout, .limit = header.limit};
    if (header.timeout > 0) job.deadline = Clock::now() + std::chrono::seconds(header.timeout);
    int pipe[2];
    if (pipe2(pipe, O_CLOEXEC) == 0) {
        job.out = pipe[0];
        fcntl(job.out, F_SETFL, O_NONBLOCK);
        job.pid = spawn_shell(options_, oom_, text, pipe[1], false);
        close(pipe[1]);
    }
    auto& kept = jobs_.emplace(job.id, std::move(job)).first->second;
    if (kept.pid < 0) {
        kept.exited = true;  // status -1: it could not be started
        return answer(kept);
    }
    job_of_[kept.pid] = kept.id;
}

// The caller went away or the time is up: the request's processes end.
void Init::end(Job& job) {
    job.ended = Clock::now();
    kill(-job.pid, SIGKILL);
    kill(job.pid, SIGKILL);
}

// The request is over: what was read, and what a job left behind wrote by
// now, goes to the caller, and its end to the service, for the request log.
void Init::answer(Job& job) {
    const std::size_t drained_from = job.seen;
    while (job.open && job.seen - drained_from < kDrainBound && (job.open = read_some(job))) {
        pollfd more{job.out, POLLIN, 0};
        if (poll(&more, 1, 0) != 1) break;
    }
    // The answer leaves out the line end that closes the output: "echo
    // connection" answers "connection".
    std::string& text = job.output;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const std::string name = "router " + std::to_string(options_.router);
    int result = job.status;
    if (job.timed_out)
        result = -1, text = "request timed out after " + std::to_string(job.timeout) + " s";
    else if (!job.exited && !job.abandoned)
        result = -1, text = name + " stopped during the request";
    else if (job.status < 0)
        result = -1, text = name + " could not start the shell";
    // The service logs it first: a script that reads the log after the tool
    // mostly finds the request there already.
    channel::Header ended{channel::finished, job.id, result};
    ended.abandoned = job.abandoned;
    report(ended, result < 0 ? text : "");
    if (!job.abandoned) {
        const zv_wire_reply header = zv_reply_header(result, 0, text.size());
        std::string message(reinterpret_cast<const char*>(&header), sizeof header);
        message.append(text, 0, header.length);
        // Far less than a socket holds: a caller that reads nothing holds up no one.
        (void)!send(job.client, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    if (job.out >= 0) close(job.out);
    close(job.client);
    if (job.pid > 0) job_of_.erase(job.pid);
    jobs_.erase(job.id);
}

void Init::report(const channel::Header& header, const std::string& text) {
    if (unsent_.empty() && channel::send(channel_, header, text, nullptr, 0, MSG_DONTWAIT)) return;
    if (!unsent_.empty() || errno == EAGAIN) unsent_.emplace_back(header, text);  // else the service is gone
}

void Init::send_reports() {
    while (!unsent_.empty() &&
           channel::send(channel_, unsent_.front().first, unsent_.front().second, nullptr, 0, MSG_DONTWAIT))
        unsent_.pop_front();
    if (!unsent_.empty() && errno != EAGAIN) unsent_.clear();
}

void Init::reap() {
    signalfd_siginfo info;
    while (read(reaped_, &info, sizeof info) > 0) {
    }
    int status = 0;
    for (pid_t pid; (pid = waitpid(-1, &status, WNOHANG)) > 0;) {
        if (const auto shell = shells_.find(pid); shell != shells_.end()) {
            const int code = exit_status(status);
            (void)!write(shell->second.done, &code, sizeof code);
            close(shell->second.done);
            shells_.erase(shell);
        } else if (const auto job = job_of_.find(pid); job != job_of_.end()) {
            Job& done = jobs_.at(job->second);
            done.exited = true;
            done.status = exit_status(status);
            answer(done);
        }  // else a job a request left behind
    }
}

void Init::take(channel::Header& header, const std::string& text, channel::Descriptors& passed) {
    if (header.type == channel::serve && passed.count == 1) {
        passed.count = 0;
        start_job(header, text, passed.fd[0]);
    } else if (header.type == channel::shell && passed.count == 2) {
        const pid_t pid = spawn_shell(options_, oom_, text, passed.fd[0], true);
        if (pid < 0)
            channel::send(channel_, {channel::exited, header.id, -1});
        else
            shells_[pid] = {header.id, passed.fd[--passed.count]};  // kept until the shell exits
    } else if (header.type == channel::end) {
        for (const auto& [pid, shell] : shells_)
            if (shell.id == header.id) kill(-pid, SIGKILL), kill(pid, SIGKILL);
    }
    passed.close_all();
}

// Until the nearest time limit, or the end of an ended request's wait.
int Init::poll_wait() const {
    std::optional<Clock::time_point> next;
    for (const auto& [id, job] : jobs_) {
        const auto at = job.ended ? std::optional(*job.ended + kEndWait) : job.deadline;
        if (at && (!next || *at < *next)) next = at;
    }
    if (!next) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

void Init::run() {
    sigset_t children;
    sigemptyset(&children);
    sigaddset(&children, SIGCHLD);
    sigprocmask(SIG_BLOCK, &children, nullptr);
    reaped_ = signalfd(-1, &children, SFD_CLOEXEC | SFD_NONBLOCK);
    if (reaped_ < 0) _exit(1);
    {
        // The router's network namespace goes to the service, which makes
        // its interfaces in it.
        const int net = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        channel::send(channel_, {channel::ready, 0, 0}, "", &net, net >= 0 ? 1 : 0);
        if (net >= 0) close(net);
    }
    std::vector<pollfd> fds;
    std::vector<std::uint64_t> watched;  // the job of each pair of entries past the first two
    for (;;) {
        const short room = unsent_.empty() ? 0 : POLLOUT;
        fds.assign({{channel_, static_cast<short>(POLLIN | room), 0}, {reaped_, POLLIN, 0}});
        watched.clear();
        for (const auto& [id, job] : jobs_) {
            fds.push_back({job.open && !job.exited ? job.out : -1, POLLIN, 0});
            fds.push_back({job.ended ? -1 : job.client, POLLRDHUP, 0});
            watched.push_back(id);
        }
        if (poll(fds.data(), fds.size(), poll_wait()) < 0 && errno != EINTR) _exit(1);
        if (fds[0].revents & POLLOUT) send_reports();
        if (fds[1].revents) reap();
        for (std::size_t i = 0; i < watched.size(); ++i) {
            const auto job = jobs_.find(watched[i]);
            if (job == jobs_.end()) continue;  // answered above
            // A shell's output ends as it exits: reaped now, it is answered
            // without waiting to be woken once more for its exit.
            if (fds[2 + 2 * i].revents && !(job->second.open = read_some(job->second))) {
                reap();
                continue;
            }
            if (fds[3 + 2 * i].revents && !job->second.ended) {
                job->second.abandoned = true;
                end(job->second);
            }
        }
        const auto now = Clock::now();
        for (auto it = jobs_.begin(); it != jobs_.end();) {
            Job& job = (it++)->second;  // answer() erases it
            if (job.ended && now >= *job.ended + kEndWait) {
                answer(job);
            } else if (!job.ended && job.deadline && now >= *job.deadline) {
                job.timed_out = true;
                end(job);
            }
        }
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        channel::Header header{};
        std::string text;
        channel::Descriptors passed;
        if (channel::receive(channel_, header, text, passed) <= 0) _exit(0);  // the service is gone: so is the router
        take(header, text, passed);
    }
}

}  // namespace

void serve(const Options& options, int channel, int oom) { Init(options, channel, oom).run(); }

}  // namespace lab::router

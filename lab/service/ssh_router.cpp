#include "ssh_router.hpp"

#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "deadline.hpp"
#include "layout.hpp"
#include "store/store.hpp"

namespace lab {

struct SshRouter::Job {
    enum Kind { command, reconnect, accept_key } kind = command;
    SshTarget target;
    std::string text;  // the command
    std::size_t limit = 0;
    int done = -1;  // the requester's pipe, written once the job is over
    // Set by the requester, under the router's mutex.
    bool cancelled = false;
    // Set by the driver, under the router's mutex, when the job is over.
    int status = -1;
    bool failed = false;
    std::string answer;
    // The driver's own while the job runs.
    ssh_channel channel = nullptr;
    ssh_channel_callbacks_struct callbacks{};
    std::string received;
    bool exited = false;
    int exit_status = -1;
    std::chrono::steady_clock::time_point exited_at{};
};

std::string known_hosts_path() { return LabLayout::current().known_hosts(); }

namespace {

using Clock = std::chrono::steady_clock;
// sshd reports a shell's exit as soon as it sees it, which may be before it
// has sent all the shell wrote; the rest comes until the end of the output,
// or, where a job the shell left behind holds the output open, for this long.
constexpr auto kDrainAfterExit = std::chrono::milliseconds(200);

int data_arrived(ssh_session, ssh_channel, void* data, uint32_t length, int, void* userdata) {
    auto* job = static_cast<SshRouter::Job*>(userdata);
    if (job->received.size() < job->limit)
        job->received.append(static_cast<const char*>(data),
                             std::min<std::size_t>(length, job->limit - job->received.size()));
    return static_cast<int>(length);
}

void status_arrived(ssh_session, ssh_channel, int status, void* userdata) {
    auto* job = static_cast<SshRouter::Job*>(userdata);
    job->exited = true;
    job->exit_status = status;
    job->exited_at = std::chrono::steady_clock::now();
}

// A shell ended by a signal: 128 and its number, as a shell reports it.
void signal_arrived(ssh_session, ssh_channel, const char* name, int, const char*, const char*, void* userdata) {
    static const std::pair<const char*, int> numbers[] = {
        {"HUP", 1},   {"INT", 2},   {"QUIT", 3},  {"ILL", 4},   {"ABRT", 6},  {"FPE", 8},  {"KILL", 9},
        {"SEGV", 11}, {"PIPE", 13}, {"ALRM", 14}, {"TERM", 15}, {"USR1", 10}, {"USR2", 12}};
    auto* job = static_cast<SshRouter::Job*>(userdata);
    job->exited = true;
    job->exit_status = 255;
    job->exited_at = std::chrono::steady_clock::now();
    for (const auto& [known, number] : numbers)
        if (name && std::strcmp(name, known) == 0) job->exit_status = 128 + number;
}

// The known-hosts name of a router: its address, with the port in brackets
// when it is not 22, as ssh writes it.
std::string host_token(const SshTarget& target) {
    return target.port == "22" ? target.address : "[" + target.address + "]:" + target.port;
}

std::string fingerprint(ssh_session session) {
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(session, &key) != SSH_OK) return "?";
    unsigned char* hash = nullptr;
    std::size_t size = 0;
    std::string text = "?";
    if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &size) == 0) {
        char* printed = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, size);
        if (printed) text = printed;
        ssh_string_free_char(printed);
        ssh_clean_pubkey_hash(&hash);
    }
    ssh_key_free(key);
    return text;
}

// Removes the lab's known key of a router, so that the next connection
// records the one it shows.
bool forget_key(const SshTarget& target, std::string& error) {
    const std::string path = known_hosts_path(), token = host_token(target) + " ";
    std::ifstream in(path);
    std::string kept;
    for (std::string line; std::getline(in, line);)
        if (line.rfind(token, 0) != 0) kept += line + "\n";
    in.close();
    const std::string partial = path + ".partial";
    std::ofstream out(partial, std::ios::trunc);
    out << kept;
    out.close();
    if (!out || std::rename(partial.c_str(), path.c_str()) != 0)
        return error = "cannot rewrite " + path + ": " + std::strerror(errno), false;
    return true;
}

// Answers every prompt of keyboard-interactive login with the password.
bool keyboard_interactive(ssh_session session, const std::string& pass) {
    for (int round = 0; round < 8; ++round) {
        int got = ssh_userauth_kbdint(session, nullptr, nullptr);
        if (got == SSH_AUTH_SUCCESS) return true;
        if (got != SSH_AUTH_INFO) return false;
        const int prompts = ssh_userauth_kbdint_getnprompts(session);
        for (int i = 0; i < prompts; ++i)
            if (ssh_userauth_kbdint_setanswer(session, static_cast<unsigned>(i), pass.c_str()) < 0) return false;
    }
    return false;
}

class Session {
public:
    ~Session() { close(); }
    bool open() const { return session_ != nullptr; }
    ssh_session get() const { return session_; }
    ssh_event event() const { return event_; }

    // Connects and logs in; false with the reason, which never holds the password.
    bool connect(int router, const SshTarget& target, int wake, std::string& error) {
        close();
        const std::string name = "router " + std::to_string(router) + " (" + target.address + ":" + target.port + ")";
        char* end = nullptr;
        const long port = std::strtol(target.port.c_str(), &end, 10);
        if (target.port.empty() || *end || port < 1 || port > 65535)
            return error = "router " + std::to_string(router) + " has no usable port: '" + target.port + "'", false;
        session_ = ssh_new();
        if (!session_) return error = "cannot make an SSH session", false;
        const int port_number = static_cast<int>(port);
        const long timeout = target.connect_timeout;
        const int no = 0;
        const std::string known = known_hosts_path();
        ssh_options_set(session_, SSH_OPTIONS_HOST, target.address.c_str());
        ssh_options_set(session_, SSH_OPTIONS_PORT, &port_number);
        ssh_options_set(session_, SSH_OPTIONS_USER, target.user.c_str());
        ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &timeout);
        ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &no);
        // The lab owner's keys: in ~/.ssh of the HOME the service was started with.
        if (const char* home = std::getenv("HOME"); home && *home)
            ssh_options_set(session_, SSH_OPTIONS_SSH_DIR, (std::string(home) + "/.ssh").c_str());
        const int yes = 1;  // requests are small and wait for their answer
        ssh_options_set(session_, SSH_OPTIONS_NODELAY, &yes);
        ssh_options_set(session_, SSH_OPTIONS_KNOWNHOSTS, known.c_str());
        ssh_options_set(session_, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, known.c_str());
        if (ssh_connect(session_) != SSH_OK) {
            const std::string why = ssh_get_error(session_);
            close();
            if (why.find("Connection refused") != std::string::npos)
                return error = name + ": connection refused", false;
            if (why.find("imeout") != std::string::npos || why.find("timed out") != std::string::npos)
                return error = name + ": no answer within " + std::to_string(timeout) + " s", false;
            return error = name + " unreachable: " + why, false;
        }
        switch (ssh_session_is_known_server(session_)) {
        case SSH_KNOWN_HOSTS_OK: break;
        case SSH_KNOWN_HOSTS_NOT_FOUND:
        case SSH_KNOWN_HOSTS_UNKNOWN:  // the first connection records the router's key
            if (ssh_session_update_known_hosts(session_) != SSH_OK) {
                close();
                return error = "cannot record the host key of " + name + " in " + known, false;
            }
            std::fprintf(stderr, "zvlabd: recorded the host key of %s: %s\n", name.c_str(),
                         fingerprint(session_).c_str());
            break;
        case SSH_KNOWN_HOSTS_CHANGED:
        case SSH_KNOWN_HOSTS_OTHER: {
            const std::string shown = fingerprint(session_);
            close();
            return error = "the host key of " + name + " has changed: it shows " + shown +
                           "; if the router was reflashed, accept its new key with: zvlab accept-key " +
                           std::to_string(router),
                   false;
        }
        default: close(); return error = "cannot check the host key of " + name + " against " + known, false;
        }
        // The lab owner's keys and agent first, then the stored password.
        bool in = ssh_userauth_none(session_, nullptr) == SSH_AUTH_SUCCESS;
        const int methods = in ? 0 : ssh_userauth_list(session_, nullptr);
        if (!in && (methods & SSH_AUTH_METHOD_PUBLICKEY))
            in = ssh_userauth_publickey_auto(session_, nullptr, nullptr) == SSH_AUTH_SUCCESS;
        if (!in && (methods & SSH_AUTH_METHOD_PASSWORD))
            in = ssh_userauth_password(session_, nullptr, target.pass.c_str()) == SSH_AUTH_SUCCESS;
        if (!in && (methods & SSH_AUTH_METHOD_INTERACTIVE)) in = keyboard_interactive(session_, target.pass);
        if (!in) {
            close();
            return error = "authentication failed for user " + target.user + " on " + name, false;
        }
        event_ = ssh_event_new();
        ssh_event_add_session(event_, session_);
        ssh_event_add_fd(
            event_, wake, POLLIN,
            [](socket_t fd, int, void*) {
                std::uint64_t count;
                (void)!read(fd, &count, sizeof count);
                return 0;
            },
            nullptr);
        wake_ = wake;
        return true;
    }

    void close() {
        if (event_) {
            ssh_event_remove_fd(event_, wake_);
            ssh_event_remove_session(event_, session_);
            ssh_event_free(event_);
        }
        if (session_) {
            ssh_disconnect(session_);
            ssh_free(session_);
        }
        event_ = nullptr;
        session_ = nullptr;
    }

private:
    ssh_session session_ = nullptr;
    ssh_event event_ = nullptr;
    int wake_ = -1;
};

void close_channel(SshRouter::Job& job) {
    if (!job.channel) return;
    ssh_remove_channel_callbacks(job.channel, &job.callbacks);
    ssh_channel_close(job.channel);
    ssh_channel_free(job.channel);
    job.channel = nullptr;
}

}  // namespace

SshRouter::SshRouter(int id) : id_(id), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    driver_ = std::thread(&SshRouter::drive, this);
}

SshRouter::~SshRouter() {
    {
        std::lock_guard guard(mutex_);
        stopping_ = true;
    }
    const std::uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    driver_.join();
    close(wake_);
}

void SshRouter::drop() {
    std::lock_guard guard(mutex_);
    drop_ = true;
    const std::uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
}

std::string SshRouter::state() {
    std::lock_guard guard(mutex_);
    return state_;
}

int SshRouter::submit(const std::shared_ptr<Job>& job, int client, long timeout, bool& abandoned) {
    int done[2];
    if (pipe2(done, O_CLOEXEC) != 0) return -1;
    job->done = done[1];
    {
        std::lock_guard guard(mutex_);
        queue_.push_back(job);
    }
    const std::uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    const Deadline deadline(timeout);
    bool over = false, timed_out = false;
    while (!over) {
        if (deadline.passed()) {
            timed_out = true;
            break;
        }
        const int wait = deadline.poll_wait();
        pollfd fds[2] = {{done[0], POLLIN, 0}, {client, POLLRDHUP, 0}};
        if (client < 0) fds[1].fd = -1;
        if (poll(fds, 2, wait) < 0 && errno != EINTR) break;
        if (fds[0].revents)
            over = true;
        else if (fds[1].revents) {
            abandoned = true;
            break;
        }
    }
    if (!over) {
        {
            std::lock_guard guard(mutex_);
            job->cancelled = true;
        }
        (void)!write(wake_, &one, sizeof one);
        pollfd fd{done[0], POLLIN, 0};
        poll(&fd, 1, 5000);
    }
    close(done[0]);
    std::lock_guard guard(mutex_);
    close(job->done);
    job->done = -1;
    if (timed_out)
        return job->failed = true, job->answer = "request timed out after " + std::to_string(timeout) + " s", -1;
    return job->failed ? -1 : job->status;
}

int SshRouter::run(const SshTarget& target, const std::string& command, int client, long timeout, std::size_t limit,
                   std::string& output, bool& abandoned) {
    auto job = std::make_shared<Job>();
    job->target = target;
    job->text = command;
    job->limit = limit;
    abandoned = false;
    const int result = submit(job, client, timeout, abandoned);
    std::lock_guard guard(mutex_);
    output = job->answer;
    // The answer leaves out the line end that closes the output, as for
    // every router of the lab.
    if (!job->failed)
        while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
    return result;
}

bool SshRouter::session_job(int kind, const SshTarget& target, std::string& error) {
    auto job = std::make_shared<Job>();
    job->kind = static_cast<Job::Kind>(kind);
    job->target = target;
    bool abandoned = false;
    const int result = submit(job, -1, target.connect_timeout + 5, abandoned);
    std::lock_guard guard(mutex_);
    error = job->answer;
    return result == 0;
}

bool SshRouter::reconnect(const SshTarget& target, std::string& error) {
    return session_job(Job::reconnect, target, error);
}

bool SshRouter::accept_key(const SshTarget& target, std::string& error) {
    return session_job(Job::accept_key, target, error);
}

void SshRouter::drive() {
    Session session;
    std::vector<std::shared_ptr<Job>> running;
    SshTarget connected;
    auto last_used = Clock::now(), last_keepalive = Clock::now();
    const std::string router = "router " + std::to_string(id_);

    auto finish = [this](Job& job, int status, bool failed, const std::string& answer) {
        close_channel(job);
        std::lock_guard guard(mutex_);
        job.status = status;
        job.failed = failed;
        job.answer = answer;
        if (job.done >= 0) (void)!write(job.done, "x", 1);
    };
    auto fail_running = [&](const std::string& why) {
        for (auto& job : running) finish(*job, -1, true, why);
        running.clear();
    };
    auto set_state = [this](const std::string& state) {
        std::lock_guard guard(mutex_);
        state_ = state;
    };
    auto connect = [&](const SshTarget& target, std::string& error) {
        if (!session.connect(id_, target, wake_, error)) {
            set_state("no session: " + error);
            return false;
        }
        connected = target;
        last_keepalive = Clock::now();
        set_state("session to " + target.address + ":" + target.port);
        return true;
    };
    // Opens the job's channel and runs its command; a session found dead
    // before anything of the job was sent is replaced once.
    auto start = [&](const std::shared_ptr<Job>& job) {
        std::string error;
        if (job->kind != Job::command) {
            fail_running(router + ": its session was dropped");
            session.close();
            if (job->kind == Job::accept_key && !forget_key(job->target, error)) return finish(*job, -1, true, error);
            return connect(job->target, error) ? finish(*job, 0, false, "") : finish(*job, -1, true, error);
        }
        for (int attempt = 0; attempt < 2; ++attempt) {
            if ((!session.open() || !ssh_is_connected(session.get())) && running.empty()) {
                session.close();
                if (!connect(job->target, error)) return finish(*job, -1, true, error);
            }
            job->channel = ssh_channel_new(session.get());
            if (job->channel && ssh_channel_open_session(job->channel) == SSH_OK) break;
            if (job->channel) ssh_channel_free(job->channel);
            job->channel = nullptr;
            if (!running.empty() || ssh_is_connected(session.get()))
                attempt = 2;
            else
                session.close();
        }
        if (!job->channel)
            return finish(*job, -1, true, router + ": cannot open a channel: " + ssh_get_error(session.get()));
        job->callbacks.userdata = job.get();
        job->callbacks.channel_data_function = data_arrived;
        job->callbacks.channel_exit_status_function = status_arrived;
        job->callbacks.channel_exit_signal_function = signal_arrived;
        ssh_callbacks_init(&job->callbacks);
        ssh_set_channel_callbacks(job->channel, &job->callbacks);
        if (ssh_channel_request_exec(job->channel, job->text.c_str()) != SSH_OK)
            return finish(*job, -1, true, router + ": cannot run the command: " + ssh_get_error(session.get()));
        running.push_back(job);
        last_used = Clock::now();
    };

    for (;;) {
        std::deque<std::shared_ptr<Job>> fresh;
        bool drop, stopping;
        {
            std::lock_guard guard(mutex_);
            fresh.swap(queue_);
            drop = drop_;
            drop_ = false;
            stopping = stopping_;
        }
        if (stopping) {
            fail_running("the lab service stops");
            for (auto& job : fresh) finish(*job, -1, true, "the lab service stops");
            return;
        }
        if (drop && session.open()) {
            fail_running(router + ": its settings changed during the request");
            session.close();
            set_state("no session (dropped)");
        }
        for (auto& job : fresh) start(job);

        for (auto it = running.begin(); it != running.end();) {
            bool cancelled;
            {
                std::lock_guard guard(mutex_);
                cancelled = (*it)->cancelled;
            }
            if (cancelled) {
                ssh_channel_request_send_signal((*it)->channel, "KILL");
                finish(**it, -1, true, router + ": request ended");
                it = running.erase(it);
            } else {
                ++it;
            }
        }

        const auto now = Clock::now();
        if (session.open() && running.empty() && now - last_used > std::chrono::seconds(connected.idle_timeout)) {
            session.close();
            set_state("no session (closed after " + std::to_string(connected.idle_timeout) + " s idle)");
        }
        if (session.open() && now - last_keepalive > std::chrono::seconds(connected.keepalive_interval)) {
            last_keepalive = now;
            if (ssh_send_keepalive(session.get()) != SSH_OK) {
                fail_running("the connection to " + router + " was lost during the request");
                session.close();
                set_state("no session (lost)");
            }
        }
        if (session.open()) {
            bool draining = false;
            for (const auto& job : running) draining |= job->exited;
            if (ssh_event_dopoll(session.event(), draining ? 20 : 500) == SSH_ERROR ||
                !ssh_is_connected(session.get())) {
                fail_running("the connection to " + router + " was lost during the request");
                session.close();
                set_state("no session (lost)");
            }
        } else {
            pollfd fd{wake_, POLLIN, 0};
            if (poll(&fd, 1, 1000) > 0) {
                std::uint64_t count;
                (void)!read(wake_, &count, sizeof count);
            }
        }

        for (auto it = running.begin(); it != running.end();) {
            Job& job = **it;
            const bool ended = ssh_channel_is_eof(job.channel) || ssh_channel_is_closed(job.channel);
            if (job.exited && (ended || Clock::now() - job.exited_at > kDrainAfterExit)) {
                finish(job, job.exit_status, false, job.received);
            } else if (!job.exited && ssh_channel_is_closed(job.channel)) {
                finish(job, -1, true, router + " closed the command's channel without an exit status");
            } else {
                ++it;
                continue;
            }
            it = running.erase(it);
        }
    }
}

}  // namespace lab

#include "web_interfaces.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <thread>
#include <vector>

#include "channel.hpp"
#include "fd.hpp"
#include "layout.hpp"
#include "spawn.hpp"

namespace lab {
namespace {

using namespace std::chrono_literals;

// How long zvweb has to say it serves.
constexpr int kReadyMs = 10000;
// How long a router's interfaces wait, as it stops, for the answers that
// must go out through them.
constexpr int kLastAnswersMs = 5000;
// How long a stopped one has to end before it is killed.
constexpr auto kEndTime = 5s;
// A web interface that dies is started again after a pause, longer each
// time it dies young, and given up after this many starts that fail.
constexpr auto kFirstPause = 1s, kLongestPause = 30s, kYoung = 10s;
constexpr int kMostFailedStarts = 5;

// A web interface that serves: its process, the socket the service
// speaks to it over, and where it listens (its address and ports).
struct Launched {
    pid_t pid = -1;
    Fd control;
    std::string address;
    std::vector<int> ports;
};

// Where it listens, which it says before it says it serves.
bool read_where(int control, Launched& launched) {
    channel::Header header{};
    std::string text;
    channel::Descriptors passed;
    fcntl(control, F_SETFL, O_NONBLOCK);
    const bool said = channel::receive(control, header, text, passed) == 1 && header.type == channel::listen;
    passed.close_all();
    fcntl(control, F_SETFL, 0);
    std::istringstream words(text);
    words >> launched.address;
    for (int port; words >> port;) launched.ports.push_back(port);
    return said && !launched.address.empty() && !launched.ports.empty();
}

// Starts zvweb for the router, its output in the web directory's log, and
// waits until it says it serves: what it is, or why it does not.
Result<Launched> launch(const RouterRoot& root, int router) {
    const std::string log = root.web_log();
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) return Failure{"cannot open " + log + ": " + std::strerror(errno)};
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        close(out);
        return Failure{std::string("cannot make a socket pair: ") + std::strerror(errno)};
    }
    Launched launched{.pid = -1, .control = Fd(ends[0]), .address = "", .ports = {}};
    const Fd theirs(ends[1]);
    const auto pid = spawn_ready({.argv = {lab_program("zvweb"), std::to_string(router), "3", "4"},
                                  .out = out,
                                  .err = out,
                                  .fds = {{4, theirs.get()}}},
                                 kReadyMs);
    close(out);
    if (!pid) return Failure{pid.why().empty() ? "see " + log : pid.why()};
    launched.pid = *pid;
    if (read_where(launched.control.get(), launched)) return launched;
    kill(*pid, SIGKILL);
    while (waitpid(*pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return Failure{"it did not say where it listens"};
}

std::string ending(int status) {
    if (WIFEXITED(status)) return "ended with status " + std::to_string(WEXITSTATUS(status));
    return "was ended by signal " + std::to_string(WTERMSIG(status));
}

}  // namespace

// One web interface: its process, and a thread that waits for it to end
// and starts it again until it is told to stop.
class WebInterfaces::Supervised {
public:
    Supervised(const LabLayout& lab, int router, net::Network& network)
        : root_(lab.router(router)), router_(router), network_(network) {}
    ~Supervised() { end(); }

    Status begin();
    bool running() {
        std::lock_guard guard(mutex_);
        return pid_ > 0;
    }
    void end();
    // Hands the web interface the sockets of the router's start as it is
    // now (none while it does not run), unless it has them already.
    Status follow_router();
    // The router's interfaces are about to go: waits until the answers
    // that must go out through them first have gone.
    void router_stopping();

private:
    void watch();
    bool pause(std::chrono::steady_clock::duration length);
    // A new process: the sockets inside the router go to it afresh.
    void take(Launched& launched);

    const RouterRoot root_;
    const int router_;
    net::Network& network_;
    std::mutex mutex_;
    std::condition_variable changed_;
    pid_t pid_ = -1;  // while it runs and is not reaped
    bool ending_ = false;
    std::thread watcher_;
    // What goes inside the router, one hand-over at a time.
    std::mutex inside_mutex_;
    Fd control_;
    std::string address_;
    std::vector<int> ports_;
    unsigned serving_start_ = 0;  // the router's start whose sockets it has; 0: none
};

void WebInterfaces::Supervised::take(Launched& launched) {
    std::lock_guard guard(inside_mutex_);
    control_ = std::move(launched.control);
    address_ = launched.address;
    ports_ = launched.ports;
    serving_start_ = 0;
}

Status WebInterfaces::Supervised::begin() {
    auto launched = launch(root_, router_);
    if (!launched) return launched.status();
    take(*launched);
    pid_ = launched->pid;
    if (Status inside = follow_router(); !inside) {
        kill(pid_, SIGKILL);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return inside;
    }
    watcher_ = std::thread(&Supervised::watch, this);
    return {};
}

Status WebInterfaces::Supervised::follow_router() {
    std::lock_guard guard(inside_mutex_);
    const unsigned start = network_.started(router_);
    if (start == serving_start_) return {};
    auto made = start ? network_.listen(router_, address_, ports_) : Result(net::Network::Listeners{});
    if (!made) return Failure{"it cannot listen inside router " + std::to_string(router_) + ": " + made.why()};
    std::vector<int> fds;
    for (const Fd& socket : made->sockets) fds.push_back(socket.get());
    // Sent, the sockets are its: the service keeps none.
    if (!channel::send(control_.get(), {channel::listen, 0, 0}, "", fds.data(), fds.size()))
        return Failure{std::string("it cannot be reached: ") + std::strerror(errno)};
    serving_start_ = made->start;
    return {};
}

void WebInterfaces::Supervised::end() {
    std::unique_lock lock(mutex_);
    ending_ = true;
    changed_.notify_all();
    // Only the watcher reaps it, so the pid is still its own here.
    if (pid_ > 0) kill(pid_, SIGTERM);
    if (!changed_.wait_for(lock, kEndTime, [this] { return pid_ <= 0; })) kill(pid_, SIGKILL);
    lock.unlock();
    if (watcher_.joinable()) watcher_.join();
}

// Waits out a pause before the next start; false when told to stop meanwhile.
bool WebInterfaces::Supervised::pause(std::chrono::steady_clock::duration length) {
    std::unique_lock lock(mutex_);
    return !changed_.wait_for(lock, length, [this] { return ending_; });
}

void WebInterfaces::Supervised::watch() {
    auto pause_length = std::chrono::steady_clock::duration(kFirstPause);
    int failed_starts = 0;
    for (;;) {
        const auto began = std::chrono::steady_clock::now();
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        {
            std::lock_guard guard(mutex_);
            pid_ = -1;
            changed_.notify_all();
            if (ending_) return;
        }
        std::fprintf(stderr, "zvlabd: the web interface of router %d %s; starting it again\n", router_,
                     ending(status).c_str());
        const bool young = std::chrono::steady_clock::now() - began < kYoung;
        pause_length = young ? std::min<std::chrono::steady_clock::duration>(pause_length * 2, kLongestPause)
                             : std::chrono::steady_clock::duration(kFirstPause);
        for (;;) {
            if (!pause(pause_length)) return;
            auto launched = launch(root_, router_);
            if (launched) take(*launched);
            std::lock_guard guard(mutex_);
            if (launched) {
                pid_ = launched->pid;
                failed_starts = 0;
                // Told to stop while it started: the wait above reaps it.
                if (ending_) kill(pid_, SIGKILL);
                break;
            }
            std::fprintf(stderr, "zvlabd: the web interface of router %d did not start: %s\n", router_,
                         launched.why().c_str());
            if (++failed_starts >= kMostFailedStarts) {
                std::fprintf(stderr, "zvlabd: the web interface of router %d is given up\n", router_);
                return;
            }
        }
        if (const Status inside = follow_router(); !inside)
            std::fprintf(stderr, "zvlabd: the web interface of router %d: %s\n", router_, inside.why().c_str());
    }
}

// A firmware image uploaded inside the router is answered while the
// router goes down, after its requests are refused and before its
// interfaces go: a script that got the answer finds it rebooting.
void WebInterfaces::Supervised::router_stopping() {
    std::lock_guard guard(inside_mutex_);
    if (serving_start_ == 0) return;
    // An answer that came after an earlier wait ended is not this one's.
    for (char stale[64]; recv(control_.get(), stale, sizeof stale, MSG_DONTWAIT) > 0;) {
    }
    if (!channel::send(control_.get(), {channel::stopping, 0, 0})) return;
    pollfd answered{control_.get(), POLLIN, 0};
    if (poll(&answered, 1, kLastAnswersMs) != 1) return;
    channel::Header header{};
    std::string text;
    channel::Descriptors passed;
    (void)channel::receive(control_.get(), header, text, passed);
    passed.close_all();
}

WebInterfaces::WebInterfaces(const LabLayout& lab, net::Network& network) : lab_(lab), network_(network) {
    network_.watch([this](int router, bool stopping) { router_changed(router, stopping); });
}

WebInterfaces::~WebInterfaces() {
    network_.watch(nullptr);
    stop_all();
}

// Called by the network as the router starts or stops, by whichever
// thread did that.
void WebInterfaces::router_changed(int router, bool stopping) {
    std::shared_ptr<Supervised> web;
    {
        std::lock_guard guard(mutex_);
        const auto found = running_.find(router);
        if (found == running_.end()) return;
        web = found->second;
    }
    if (stopping) return web->router_stopping();
    if (const Status inside = web->follow_router(); !inside)
        std::fprintf(stderr, "zvlabd: the web interface of router %d: %s\n", router, inside.why().c_str());
}

Reply WebInterfaces::start(int router) {
    // One start at a time: a second waits for the first, and finds it running.
    std::lock_guard guard(mutex_);
    auto& held = running_[router];
    if (held && held->running()) return done();
    held = std::make_shared<Supervised>(lab_, router, network_);
    if (const Status began = held->begin(); !began) {
        running_.erase(router);
        return unanswered("the web interface of router " + std::to_string(router) + " did not start: " + began.why());
    }
    return done();
}

Reply WebInterfaces::stop(int router) {
    std::shared_ptr<Supervised> web;
    {
        std::lock_guard guard(mutex_);
        const auto found = running_.find(router);
        if (found == running_.end()) return done();
        web = std::move(found->second);
        running_.erase(found);
    }
    web->end();
    return done();
}

void WebInterfaces::stop_all() {
    std::map<int, std::shared_ptr<Supervised>> all;
    {
        std::lock_guard guard(mutex_);
        all.swap(running_);
    }
    for (auto& [router, web] : all) web->end();
}

}  // namespace lab

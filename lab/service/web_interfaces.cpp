#include "web_interfaces.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <thread>

#include "layout.hpp"
#include "spawn.hpp"

namespace lab {
namespace {

using namespace std::chrono_literals;

// How long zvweb has to say it serves.
constexpr int kReadyMs = 10000;
// How long a stopped one has to end before it is killed.
constexpr auto kEndTime = 5s;
// A web interface that dies is started again after a pause, longer each
// time it dies young, and given up after this many starts that fail.
constexpr auto kFirstPause = 1s, kLongestPause = 30s, kYoung = 10s;
constexpr int kMostFailedStarts = 5;

// Starts zvweb for the router, its output in the web directory's log, and
// waits until it says it serves: its pid, or why it does not.
Result<pid_t> launch(const RouterRoot& root, int router) {
    const std::string log = root.web_log();
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) return Failure{"cannot open " + log + ": " + std::strerror(errno)};
    const auto pid =
        spawn_ready({.argv = {lab_program("zvweb"), std::to_string(router), "3"}, .out = out, .err = out}, kReadyMs);
    close(out);
    if (pid) return *pid;
    return Failure{pid.why().empty() ? "see " + log : pid.why()};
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
    Supervised(const LabLayout& lab, int router) : root_(lab.router(router)), router_(router) {}
    ~Supervised() { end(); }

    Status begin() {
        auto pid = launch(root_, router_);
        if (!pid) return pid.status();
        pid_ = *pid;
        watcher_ = std::thread(&Supervised::watch, this);
        return {};
    }
    bool running() {
        std::lock_guard guard(mutex_);
        return pid_ > 0;
    }
    void end();

private:
    void watch();
    bool pause(std::chrono::steady_clock::duration length);

    const RouterRoot root_;
    const int router_;
    std::mutex mutex_;
    std::condition_variable changed_;
    pid_t pid_ = -1;  // while it runs and is not reaped
    bool ending_ = false;
    std::thread watcher_;
};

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
            auto pid = launch(root_, router_);
            std::lock_guard guard(mutex_);
            if (pid) {
                pid_ = *pid;
                failed_starts = 0;
                // Told to stop while it started: the wait above reaps it.
                if (ending_) kill(pid_, SIGKILL);
                break;
            }
            std::fprintf(stderr, "zvlabd: the web interface of router %d did not start: %s\n", router_,
                         pid.why().c_str());
            if (++failed_starts >= kMostFailedStarts) {
                std::fprintf(stderr, "zvlabd: the web interface of router %d is given up\n", router_);
                return;
            }
        }
    }
}

Reply WebInterfaces::start(int router) {
    // One start at a time: a second waits for the first, and finds it running.
    std::lock_guard guard(mutex_);
    auto& held = running_[router];
    if (held && held->running()) return done();
    held = std::make_shared<Supervised>(lab_, router);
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

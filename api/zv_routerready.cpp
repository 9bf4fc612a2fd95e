// zv_routerready: wait, within a time limit, until a router answers ping
// and then the command pipe; print how many seconds that took.
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "cspipe.h"
#include "utils.h"
#include "zv/answer.h"
#include "zv/number.hpp"
#include "zv/output.hpp"

namespace {
constexpr char kTool[] = "zv_routerready";
constexpr char kOptions[] = "t:";
constexpr char kUsage[] = "usage zv_routerready [-t <timeout>] <id>";
constexpr char kNoChild[] = "Create new process for checkout error (%d).";
constexpr char kPingTimeout[] = "Timeout expired while ping to router.\n";
constexpr char kConnectTimeout[] = "Timeout expired while connect to router.\n";
constexpr char kCommand[] = "echo connection";
constexpr char kReadyAnswer[] = "connection";
constexpr int kDefaultTimeout = 120;
constexpr int kLost = 2;
// ping gives up on an unanswered echo after 10 s of its own: one sent while
// the router was down would hold the wait that long past its return. A try
// waits this long at most, and never past the time limit.
constexpr std::int64_t kPingWaitMs = 2000;

void help() { std::puts(kUsage); }

// A failed try is followed by this pause, so that a router or a service
// that fails at once is not asked more than ten times a second.
void pause_after_failed_try() {
    const timespec pause = {0, 100 * 1000 * 1000};
    nanosleep(&pause, nullptr);
}

enum State { kPinging = 0, kPinged = 1, kReady = 2, kTimedOut = 3, kWaitFailed = 4 };

// One ping towards the address, in a child, ended after `wait_ms`; its wait
// status, or -1 (never an exit status of 0) when the wait failed.
int ping_once(const char* ip, int wait_ms, pid_t& pid, pid_t& wpid) {
    pid = fork();
    if (pid == 0) {
        // Only the elapsed seconds may reach our standard output.
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        close_all_fds(-1);
        execlp("ping", "ping", "-c 1", ip, static_cast<char*>(nullptr));
        _exit(127);  // nothing of ours runs in the child, nothing is flushed
    }
    int status = -1;
    if (pid < 0) return status;
    // glibc 2.36 declares pidfd_open without C linkage for C++.
    if (const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); pidfd >= 0) {
        pollfd ended = {pidfd, POLLIN, 0};
        if (poll(&ended, 1, wait_ms) == 0) kill(pid, SIGKILL);
        close(pidfd);
    }
    wpid = waitpid(pid, &status, 0);
    return status;
}
}  // namespace

int main(int argc, char** argv) {
    zv::hold_standard_fds();
    int state = kPinging;
    int timeout = kDefaultTimeout;
    for (int parameter; (parameter = getopt(argc, argv, kOptions)) != -1;) {
        switch (parameter) {
        case 't':
            timeout = zv::read_int(optarg);
            if (timeout < 1) timeout = kDefaultTimeout;
            break;
        default:  // getopt has already said what was wrong
            help();
            return 1;
        }
    }
    const int router = zv::router_operand(argc, argv);
    if (router <= 0) {
        help();
        return 1;
    }

    char ip[ZV_SETTING_SIZE];
    if (pipe_request(router, remote_status_address, nullptr, ip) < 0) return 1;
    const int starttime = static_cast<int>(std::time(nullptr));
    // 64 bits, so that no limit can wrap the deadline into the past.
    const std::int64_t deadline = std::int64_t{starttime} + timeout;
    const auto limit_passed = [deadline] { return std::int64_t{std::time(nullptr)} > deadline; };
    // Until the second after the deadline begins, when the limit has passed.
    const auto ping_wait_ms = [deadline] {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        const std::int64_t left = (deadline + 1) * 1000 - (std::int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000);
        return static_cast<int>(std::clamp<std::int64_t>(left, 0, kPingWaitMs));
    };

    while (state == kPinging) {
        pid_t pid = -1, wpid = -1;
        const int status = ping_once(ip, ping_wait_ms(), pid, wpid);
        if (pid < 0) {
            std::fprintf(stderr, kNoChild, errno);
            return 1;
        }
        if (wpid != pid) state = kWaitFailed;
        if (limit_passed()) {
            state = kTimedOut;
            std::fputs(kPingTimeout, stderr);
        }
        if (wpid == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) state = kPinged;
        if (state == kPinging) pause_after_failed_try();
    }
    while (state < kReady) {
        char response[ZV_ANSWER_SIZE];
        const int result = pipe_request(router, remote_process, kCommand, response);
        if (limit_passed()) {
            state = kTimedOut;
            std::fputs(kConnectTimeout, stderr);
        }
        if (result == 0 && std::strcmp(response, kReadyAnswer) == 0) state = kReady;
        if (state < kReady) pause_after_failed_try();
    }
    std::printf("%d\n", static_cast<int>(std::time(nullptr)) - starttime);
    return zv::finish_output(kTool, state == kReady ? 0 : 2, kLost);
}

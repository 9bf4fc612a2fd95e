// zv_routerready: wait, within a time limit, until a router answers ping
// and then the command pipe; print how many seconds that took.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "cspipe.h"
#include "utils.h"
#include "zv/number.hpp"

namespace {
constexpr char kOptions[] = "t:";
constexpr char kUsage[] = "usage zv_routerready [-t <timeout>] <id>";
constexpr int kDefaultTimeout = 120;

void help() { std::puts(kUsage); }

enum State { kPinging = 0, kPinged = 1, kReady = 2, kTimedOut = 3, kWaitFailed = 4 };

// One ping towards the address, in a child; its wait status, or -1 (never
// an exit status of 0) when the wait failed.
int ping_once(const char* ip, pid_t& pid, pid_t& wpid) {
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
    if (pid > 0) wpid = waitpid(pid, &status, 0);
    return status;
}
}  // namespace

int main(int argc, char** argv) {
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

    char ip[30];
    if (pipe_request(router, remote_status_address, nullptr, ip) < 0) return 1;
    const int starttime = static_cast<int>(std::time(nullptr));
    // 64 bits, so that no limit can wrap the deadline into the past.
    const std::int64_t deadline = std::int64_t{starttime} + timeout;
    const auto limit_passed = [deadline] { return std::int64_t{std::time(nullptr)} > deadline; };

    while (state == kPinging) {
        pid_t pid = -1, wpid = -1;
        const int status = ping_once(ip, pid, wpid);
        if (pid < 0) {
            std::fprintf(stderr, "Create new process for checkout error (%d).", errno);
            return 1;
        }
        if (wpid != pid) state = kWaitFailed;
        if (limit_passed()) {
            state = kTimedOut;
            std::fputs("Timeout expired while ping to router.\n", stderr);
        }
        if (wpid == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) state = kPinged;
    }
    while (state < kReady) {
        char response[8192];
        const int result = pipe_request(router, remote_process, "echo connection", response);
        if (limit_passed()) {
            state = kTimedOut;
            std::fputs("Timeout expired while connect to router.\n", stderr);
        }
        if (result == 0 && std::strcmp(response, "connection") == 0) state = kReady;
    }
    std::printf("%d\n", static_cast<int>(std::time(nullptr)) - starttime);
    return state == kReady ? 0 : 2;
}

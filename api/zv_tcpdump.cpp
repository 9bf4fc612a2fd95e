// zv_tcpdump: capture packets on a router for some seconds and print the
// capture log; or only capture, or only read an earlier capture's log.
#include <signal.h>
#include <sys/select.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "cspipe.h"
#include "zv/answer.h"
#include "zv/capture.hpp"
#include "zv/number.hpp"
#include "zv/output.hpp"

namespace {
constexpr char kTool[] = "zv_tcpdump";
constexpr char kOptions[] = "qbrt:i:";
constexpr char kUsage[] = "usage zv_tcpdump [-q || -b || -r] -t <timeout> [-i <interface>] <id> <expression>\n";
constexpr char kStartNoAnswer[] = "No answer from router (start tcpdump).\n";
constexpr char kStartFailed[] = "Tcpdump process is not start.\n";
constexpr char kStopNoAnswer[] = "No answer from router. (kill tcpdump)\n";
constexpr char kStopFailed[] = "Tcpdump process is not running.\n";
constexpr char kReadNoAnswer[] = "No answer from router (read tcpdump).\n";
constexpr char kReadFailed[] = "File with tcpdump log is not found.\n";
constexpr std::size_t kInterfaceLimit = 127;
constexpr std::size_t kCommandLimit = 511;
constexpr int kLost = 120;
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

enum Mode { kCaptureAndPrint = 0, kQuiet = 1, kBackground = 2, kReadOnly = 3 };

void help() { std::fwrite(kUsage, 1, sizeof kUsage - 1, stderr); }

// Sends one command; on failure says so and gives the status to end with.
int send(int router, const char* command, const char* no_answer, const char* failed, char* answer) {
    const int result = pipe_request(router, remote_process, command, answer);
    if (result == 0) return 0;
    std::fputs(result < 0 ? no_answer : failed, stderr);
    return result < 0 ? kLost : result;
}

volatile sig_atomic_t ending_signal = 0;

void note_signal(int signal) { ending_signal = signal; }

// While it lives, an ending signal only notes itself, so that a capture
// that was started is also stopped. The signals stay blocked but for the
// wait, so none slips in between a look at the flag and the wait. Signals
// the caller ignores stay ignored; at the end everything is as before, and
// a signal still pending then acts as it would have.
class EndingSignalsNoted {
public:
    EndingSignalsNoted() {
        sigset_t ending;
        sigemptyset(&ending);
        for (const int signal : kEndingSignals) sigaddset(&ending, signal);
        sigprocmask(SIG_BLOCK, &ending, &unblocked_);
        struct sigaction noted = {};
        noted.sa_handler = note_signal;
        sigemptyset(&noted.sa_mask);
        for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
            sigaction(kEndingSignals[i], nullptr, &before_[i]);
            if (before_[i].sa_handler != SIG_IGN) sigaction(kEndingSignals[i], &noted, nullptr);
        }
    }
    ~EndingSignalsNoted() {
        for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) sigaction(kEndingSignals[i], &before_[i], nullptr);
        sigprocmask(SIG_SETMASK, &unblocked_, nullptr);
    }
    EndingSignalsNoted(const EndingSignalsNoted&) = delete;
    EndingSignalsNoted& operator=(const EndingSignalsNoted&) = delete;

    // Waits the seconds, or until an ending signal came; returns that signal, or 0.
    int wait(int seconds) const {
        constexpr long long kSecond = 1000000000;
        const long long end = now() + seconds * kSecond;
        for (long long left; !ending_signal && (left = end - now()) > 0;) {
            const timespec span = {static_cast<time_t>(left / kSecond), static_cast<long>(left % kSecond)};
            pselect(0, nullptr, nullptr, nullptr, &span, &unblocked_);
        }
        return ending_signal;
    }

private:
    static long long now() {
        timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        return t.tv_sec * 1000000000LL + t.tv_nsec;
    }
    sigset_t unblocked_;
    struct sigaction before_[std::size(kEndingSignals)];
};
}  // namespace

int main(int argc, char** argv) {
    zv::hold_standard_fds();
    int mode = kCaptureAndPrint;
    int timeout = 0;
    std::string interface;  // "-i <name>", or empty
    for (int parameter; (parameter = getopt(argc, argv, kOptions)) != -1;) {
        switch (parameter) {
        case 'q': mode = kQuiet; break;
        case 'b': mode = kBackground; break;
        case 'r': mode = kReadOnly; break;
        case 't': timeout = zv::read_int(optarg); break;
        case 'i': interface = zv::capture_interface(optarg); break;
        default:  // getopt has already said what was wrong
            help();
            return 1;
        }
    }
    if (timeout <= 0 && mode != kReadOnly) {
        help();
        return 1;
    }
    const int router = zv::router_operand(argc, argv);
    if (router <= 0) {
        help();
        return 1;
    }
    const char* expression = optind + 1 < argc ? argv[optind + 1] : "";

    const std::string start = zv::capture_start_command(interface, expression);
    // Never sent cut short; a read-only run does not send it at all.
    if (mode != kReadOnly && (interface.size() > kInterfaceLimit || start.size() > kCommandLimit)) {
        help();
        return 1;
    }

    char answer[ZV_ANSWER_SIZE];
    if (mode != kReadOnly) {
        const EndingSignalsNoted noted;
        if (const int status = send(router, start.c_str(), kStartNoAnswer, kStartFailed, answer)) return status;
        const int signal = noted.wait(timeout);
        const int status = send(router, zv::kCaptureStop, kStopNoAnswer, kStopFailed, answer);
        if (signal) return 128 + signal;  // ended from outside: the capture stopped, nothing read
        if (status) return status;
    }
    if (mode == kBackground) return 0;
    if (const int status = send(router, zv::kCaptureRead, kReadNoAnswer, kReadFailed, answer)) return status;
    if (mode != kQuiet) std::printf("%s", answer);
    return zv::finish_output(kTool, 0, kLost);
}

// zv_tcpdump: capture packets on a router for some seconds and print the
// capture log; or only capture, or only read an earlier capture's log.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "cspipe.h"
#include "zv/number.hpp"
#include "zv/shell.hpp"

namespace {
constexpr char kOptions[] = "qbrt:i:";
constexpr char kUsage[] = "usage zv_tcpdump [-q || -b || -r] -t <timeout> [-i <interface>] <id> <expression>\n";
constexpr std::size_t kInterfaceLimit = 127;
constexpr std::size_t kCommandLimit = 511;

enum Mode { kCaptureAndPrint = 0, kQuiet = 1, kBackground = 2, kReadOnly = 3 };

struct Step {
    const char* command;
    const char* no_answer;  // the router gave no answer
    const char* failed;     // the command failed on the router
};
constexpr Step kStop = {"killall tcpdump", "No answer from router. (kill tcpdump)\n",
                        "Tcpdump process is not running.\n"};
constexpr Step kRead = {"cat /var/data/tcpdump.log", "No answer from router (read tcpdump).\n",
                        "File with tcpdump log is not found.\n"};
constexpr char kStartNoAnswer[] = "No answer from router (start tcpdump).\n";
constexpr char kStartFailed[] = "Tcpdump process is not start.\n";

void help() { std::fwrite(kUsage, 1, sizeof kUsage - 1, stderr); }

// Sends one command; on failure says so and gives the status to end with.
int send(int router, const char* command, const char* no_answer, const char* failed, char* answer) {
    const int result = pipe_request(router, remote_process, command, answer);
    if (result == 0) return 0;
    std::fputs(result < 0 ? no_answer : failed, stderr);
    return result < 0 ? 120 : result;
}
}  // namespace

int main(int argc, char** argv) {
    int mode = kCaptureAndPrint;
    int timeout = 0;
    std::string interface;  // "-i <name>", or empty
    for (int parameter; (parameter = getopt(argc, argv, kOptions)) != -1;) {
        switch (parameter) {
        case 'q': mode = kQuiet; break;
        case 'b': mode = kBackground; break;
        case 'r': mode = kReadOnly; break;
        case 't': timeout = zv::read_int(optarg); break;
        case 'i': interface = "-i " + zv::shell_word(optarg); break;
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

    std::string start = "tcpdump -v";
    if (!interface.empty()) start += " " + interface;
    if (*expression) start += " " + zv::shell_word(expression);
    start += " > /var/data/tcpdump.log 2>/dev/null &";
    // Never sent cut short; a read-only run does not send it at all.
    if (mode != kReadOnly && (interface.size() > kInterfaceLimit || start.size() > kCommandLimit)) {
        help();
        return 1;
    }

    char answer[8192];
    if (mode != kReadOnly) {
        if (const int status = send(router, start.c_str(), kStartNoAnswer, kStartFailed, answer)) return status;
        sleep(static_cast<unsigned>(timeout));
        if (const int status = send(router, kStop.command, kStop.no_answer, kStop.failed, answer)) return status;
    }
    if (mode == kBackground) return 0;
    if (const int status = send(router, kRead.command, kRead.no_answer, kRead.failed, answer)) return status;
    if (mode != kQuiet) std::printf("%s", answer);
    return 0;
}

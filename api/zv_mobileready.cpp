// zv_mobileready: wait, within a time limit, until a router's mobile
// connection has an address; print how many seconds that took.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "cspipe.h"
#include "zv/answer.h"
#include "zv/number.hpp"
#include "zv/output.hpp"

namespace {
constexpr char kTool[] = "zv_mobileready";
constexpr char kOptions[] = "t:";
constexpr char kUsage[] = "usage usage zv_mobileready [-t <timeout>] <id>";
constexpr char kCommand[] = "status ppp | grep IP";
constexpr char kNotReady[] = "Unassigned";
constexpr char kTimeoutExpired[] = "Timeout expired while router connect to mobile network.\n";
constexpr int kDefaultTimeout = 300;
constexpr int kLost = 2;

void help() { std::puts(kUsage); }

enum State { kReady = 0, kTimedOut = 2, kWaiting = 3 };
}  // namespace

int main(int argc, char** argv) {
    zv::hold_standard_fds();
    int state = kWaiting;
    int timeout = kDefaultTimeout;
    for (int parameter; (parameter = getopt(argc, argv, kOptions)) != -1;) {
        switch (parameter) {
        case 't':
            timeout = zv::read_int(optarg);
            if (timeout <= 0) timeout = kDefaultTimeout;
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

    const int starttime = static_cast<int>(std::time(nullptr));
    // 64 bits, so that no limit can wrap the deadline into the past.
    const std::int64_t deadline = std::int64_t{starttime} + timeout;
    while (state == kWaiting) {
        char response[ZV_ANSWER_SIZE];
        const int result = pipe_request(router, remote_process, kCommand, response);
        if (std::int64_t{std::time(nullptr)} > deadline) {
            state = kTimedOut;
            std::fputs(kTimeoutExpired, stderr);
        }
        if (result == 0 && !std::strstr(response, kNotReady)) {
            state = kReady;
        } else {
            sleep(1);
        }
    }
    std::printf("%d\n", static_cast<int>(std::time(nullptr)) - starttime);
    return zv::finish_output(kTool, state, kLost);
}

// zv_remoteinfo: print one of the access settings the lab keeps for a router.
#include <unistd.h>

#include <cstdio>

#include "cspipe.h"
#include "zv/answer.h"
#include "zv/number.hpp"
#include "zv/output.hpp"

namespace {
// Maps an option to one of five requests, sends it without a value and prints the answer as it
// came, with no newline added. Bad usage ends with 1, a negative result with 2 and no message.
constexpr char kTool[] = "zv_remoteinfo";
constexpr char kOptions[] = "piust";
constexpr char kUsage[] = "usage zv_remoteinfo [-p] or [-i] or [-u] or [-s] or [-t] <id>\n";

constexpr int kLost = 2;

void help() { std::fwrite(kUsage, 1, sizeof kUsage - 1, stderr); }
}  // namespace

int main(int argc, char** argv) {
    zv::hold_standard_fds();
    // Kept as an int so that 0 can stand for no choice, which needs every status request to be
    // nonzero. When several options are given the last one wins: -p -u asks for the user.
    int request = 0;  // none chosen yet
    for (int parameter; (parameter = getopt(argc, argv, kOptions)) != -1;) {
        switch (parameter) {
        case 'i': request = remote_status_address; break;
        case 'p': request = remote_status_port; break;
        case 'u': request = remote_status_user; break;
        case 's': request = remote_status_pass; break;
        case 't': request = remote_status_protocol; break;
        default:  // getopt has already said what was wrong
            help();
            return 1;
        }
    }
    const int router = zv::router_operand(argc, argv);
    if (request == 0 || router <= 0) {
        help();
        return 1;
    }

    char answer[ZV_ANSWER_SIZE];
    if (pipe_request(router, static_cast<client_request>(request), nullptr, answer) < 0) return kLost;
    std::printf("%s", answer);
    return zv::finish_output(kTool, 0, kLost);
}

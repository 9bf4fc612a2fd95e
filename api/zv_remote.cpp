// zv_remote: run one shell command on a router; its output comes back on
// standard output and its exit status becomes ours.
#include <cstdio>

#include "cspipe.h"
#include "zv/answer.h"
#include "zv/number.hpp"
#include "zv/output.hpp"

namespace {
constexpr char kTool[] = "zv_remote";
constexpr char kUsage[] = "usage zv_remote <id> <command>\n";
constexpr char kNoAnswer[] = "%s\n";  // the service's error text
constexpr int kUsageStatus = 120;     // also what a lost answer gives

void help() { std::fwrite(kUsage, 1, sizeof kUsage - 1, stderr); }
}  // namespace

int main(int argc, char** argv) {
    zv::hold_standard_fds();
    if (argc != 3) {
        help();
        return kUsageStatus;
    }
    const int router = zv::read_int(argv[1]);
    if (router <= 0) {
        help();
        return kUsageStatus;
    }

    char answer[ZV_ANSWER_SIZE];
    const int result = pipe_request(router, remote_process, argv[2], answer);
    if (result < 0) {
        std::fprintf(stderr, kNoAnswer, answer);
        return kUsageStatus;
    }
    std::puts(answer);
    return zv::finish_output(kTool, result, kUsageStatus);
}

// zv_klog: print a router's kernel log, all of it or the lines that hold a text.
#include <unistd.h>

#include <cstdio>

#include "cspipe.h"
#include "zv/log.hpp"
#include "zv/number.hpp"

namespace {
constexpr char kOptions[] = "p:";
constexpr char kUsage[] = "usage zv_klog [-p <program>] <id>\n";
constexpr char kCommand[] = "dmesg";
constexpr char kNoAnswer[] = "No answer from router.\r";

void help() { std::fwrite(kUsage, 1, sizeof kUsage - 1, stderr); }
}  // namespace

int main(int argc, char** argv) {
    const char* program = nullptr;  // the filter text
    for (int parameter; (parameter = getopt(argc, argv, kOptions)) != -1;) {
        switch (parameter) {
        case 'p': program = optarg; break;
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

    char answer[8192];
    if (pipe_request(router, remote_process, kCommand, answer) != 0) {
        std::fwrite(kNoAnswer, 1, sizeof kNoAnswer - 1, stderr);
        return 2;
    }
    return zv::print_log_lines(answer, program) > 0 ? 0 : 3;
}

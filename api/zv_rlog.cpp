// zv_rlog: print what a router's rlog command shows, all of it or the lines that hold a text.
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string_view>

#include "cspipe.h"
#include "zv/answer.h"
#include "zv/log.hpp"
#include "zv/number.hpp"
#include "zv/output.hpp"

namespace {
constexpr char kTool[] = "zv_rlog";
constexpr char kOptions[] = "p:";
constexpr char kUsage[] = "usage zv_rlog [-p <program>] <id>\n";
constexpr char kCommand[] = "rlog";
constexpr char kNoAnswer[] = "No answer from router.\r";
constexpr int kLost = 2;

void help() { std::fwrite(kUsage, 1, sizeof kUsage - 1, stderr); }
}  // namespace

int main(int argc, char** argv) {
    zv::hold_standard_fds();
    std::optional<std::string_view> program;  // the filter text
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

    char answer[ZV_ANSWER_SIZE];
    if (pipe_request(router, remote_process, kCommand, answer) != 0) {
        std::fwrite(kNoAnswer, 1, sizeof kNoAnswer - 1, stderr);
        return kLost;
    }
    const auto lines = zv::log_lines(answer, program);
    for (const std::string_view line : lines) std::fwrite(line.data(), 1, line.size(), stdout);
    return zv::finish_output(kTool, lines.empty() ? 3 : 0, kLost);
}

// zv_slog: print the last lines of a router's system log, all of them or
// those that hold a text.
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "cspipe.h"
#include "zv/answer.h"
#include "zv/log.hpp"
#include "zv/number.hpp"
#include "zv/output.hpp"

namespace {
// Fetches a number of system log lines, 100 unless -n says otherwise, then filters them on this
// side and writes out what is left. Exit status 3 means that no line was left, 1 bad usage and 2 a
// failed request.
constexpr char kTool[] = "zv_slog";
constexpr char kOptions[] = "n:p:";
constexpr char kUsage[] = "usage zv_slog [-n <lines>] [-p <program>] <id>\n";
constexpr char kNoAnswer[] = "No answer from router.\r";
constexpr int kDefaultLines = 100;
constexpr int kLost = 2;

void help() { std::fwrite(kUsage, 1, sizeof kUsage - 1, stderr); }
}  // namespace

int main(int argc, char** argv) {
    zv::hold_standard_fds();
    int lines = kDefaultLines;
    // Stays unset without -p, so that no filter and an empty filter text remain distinct.
    std::optional<std::string_view> program;  // the filter text
    for (int parameter; (parameter = getopt(argc, argv, kOptions)) != -1;) {
        switch (parameter) {
        case 'n':
            lines = zv::read_int(optarg);
            if (lines <= 0) {
                help();
                return 1;
            }
            break;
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

    const std::string command = zv::slog_command(lines);
    char answer[ZV_ANSWER_SIZE];
    // A positive result ends the run just as a negative one does, so the answer is split into
    // lines only after full success.
    if (pipe_request(router, remote_process, command.c_str(), answer) != 0) {
        std::fwrite(kNoAnswer, 1, sizeof kNoAnswer - 1, stderr);
        return kLost;
    }
    // The filter sees only the lines already fetched, so -n limits what is searched, not how many
    // matches are printed.
    const auto printed = zv::log_lines(answer, program);
    for (const std::string_view line : printed) std::fwrite(line.data(), 1, line.size(), stdout);
    return zv::finish_output(kTool, printed.empty() ? 3 : 0, kLost);
}

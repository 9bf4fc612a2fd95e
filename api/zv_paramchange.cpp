// zv_paramchange: set the value of one parameter in a router's settings file.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "cspipe.h"
#include "zv/answer.h"
#include "zv/number.hpp"
#include "zv/output.hpp"
#include "zv/settings.hpp"

namespace {
// Turns the options and two operands into one edit command, sends it to the router and maps the
// outcome to an exit status: 0 when it worked, 1 for bad usage, 2 when the request itself failed,
// 3 when its result was positive. Arguments are checked in full before anything is sent, and
// success prints nothing.
constexpr char kOptions[] = "f:p:r:";
constexpr char kUsage[] = "usage zv_paramchange -f <function> -p <param>[-r <profile>] <id> <value>\n";
constexpr std::size_t kCommandLimit = 8191;
constexpr char kNoAnswer[] = "Comunaction error: %s\n";  // with the service's error text
constexpr char kChangeFailed[] = "Error with change item %s in configuration %s to value %s\n";
constexpr int kLost = 2;

void help() { std::fwrite(kUsage, 1, sizeof kUsage - 1, stderr); }
}  // namespace

int main(int argc, char** argv) {
    zv::hold_standard_fds();
    const char* function = nullptr;
    char* parameter = nullptr;
    const char* profile = "";
    for (int options; (options = getopt(argc, argv, kOptions)) != -1;) {
        switch (options) {
        case 'f': function = optarg; break;
        case 'p': parameter = optarg; break;
        case 'r': profile = optarg; break;
        default:  // getopt has already said what was wrong
            help();
            return 1;
        }
    }
    if (!function || !parameter) {
        help();
        return 1;
    }
    const int router = zv::router_operand(argc, argv);
    // optind stands at the id and the value follows it: for "-f a -p b 5 v" argc is 7 and optind
    // 5, so 6 passes; without v argc is 6 and the run stops.
    if (router <= 0 || optind + 1 >= argc) {
        help();
        return 1;
    }
    const char* value = argv[optind + 1];
    // Works on the argv text in place, so the command and the failure message both carry the
    // changed name.
    zv::toUpperCase(parameter);

    const std::string command = zv::settings_edit_command(function, parameter, profile, value);
    if (command.size() > kCommandLimit) {  // never sent cut short
        help();
        return 1;
    }
    char answer[ZV_ANSWER_SIZE];
    const int result = pipe_request(router, remote_process, command.c_str(), answer);
    if (result < 0) {
        std::fprintf(stderr, kNoAnswer, answer);
        return kLost;
    }
    if (result > 0) {
        std::fprintf(stderr, kChangeFailed, parameter, function, value);
        return 3;
    }
    return 0;
}

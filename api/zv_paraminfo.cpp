// zv_paraminfo: print the value of one parameter from a router's settings file.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "cspipe.h"
#include "zv/answer.h"
#include "zv/number.hpp"
#include "zv/output.hpp"
#include "zv/settings.hpp"

namespace {
// Looks up one parameter on the router: the options form a search command, its answer comes back
// in a buffer, and the text after the first equals sign is printed. Bad arguments end with 1
// before anything is sent, a failed request with 2, and a positive result or an answer without an
// equals sign with 3.
constexpr char kTool[] = "zv_paraminfo";
constexpr char kOptions[] = "f:p:r:";
constexpr char kUsage[] = "usage zv_paramchange -f <function> -p <param>[-r <profile>] <id> \n";
constexpr std::size_t kCommandLimit = 511;
constexpr char kNoAnswer[] = "Comunaction error: %s\n";  // with the service's error text
constexpr char kSearchFailed[] = "Error with search item %s in configuration %s.\n";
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
    if (router <= 0) {
        help();
        return 1;
    }
    zv::toUpperCase(parameter);

    const auto command = zv::settings_search_command(function, parameter, profile);
    // The command may be absent, so that is tested first; the size can be read only when there is
    // one. Both cases count as bad usage.
    if (!command || command->size() > kCommandLimit) {  // never sent cut short
        help();
        return 1;
    }
    char answer[ZV_ANSWER_SIZE];
    const int result = pipe_request(router, remote_process, command->c_str(), answer);
    if (result < 0) {
        std::fprintf(stderr, kNoAnswer, answer);
        return kLost;
    }
    // Only the first equals sign separates name from value, so a value may hold more of them:
    // NAME=a=b prints a=b. No newline is added; one appears only if the answer has it.
    const char* equals = std::strchr(answer, '=');
    if (result > 0 || !equals) {
        std::fprintf(stderr, kSearchFailed, parameter, function);
        return 3;
    }
    std::printf("%s", equals + 1);
    return zv::finish_output(kTool, 0, kLost);
}

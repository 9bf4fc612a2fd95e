// zv_paramchange: set the value of one parameter in a router's settings file.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "cspipe.h"
#include "zv/number.hpp"
#include "zv/settings.hpp"
#include "zv/shell.hpp"

namespace {
constexpr char kOptions[] = "f:p:r:";
constexpr char kUsage[] = "usage zv_paramchange -f <function> -p <param>[-r <profile>] <id> <value>\n";
constexpr std::size_t kCommandLimit = 8191;

void help() { std::fwrite(kUsage, 1, sizeof kUsage - 1, stderr); }
}  // namespace

int main(int argc, char** argv) {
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
    if (router <= 0 || optind + 1 >= argc) {
        help();
        return 1;
    }
    const char* value = argv[optind + 1];
    zv::toUpperCase(parameter);

    char answer[8192];
    int result;
    {
        std::string function_upper = function, function_lower = function;
        zv::toUpperCase(function_upper.data());
        zv::toLowerCase(function_lower.data());
        // On every line that holds the key, the key and all after it become
        // the key and the value.
        const std::string expression = "s/\\(" + zv::regex_literal(zv::settings_key(function_upper, parameter)) +
                                       "\\).*/\\1" + zv::replacement_literal(value) + "/";
        const std::string command = "sed -e " + zv::shell_word(expression) + " -i " +
                                    zv::shell_word(zv::settings_path(profile, function_lower));
        if (command.size() > kCommandLimit) {  // never sent cut short
            help();
            return 1;
        }
        result = pipe_request(router, remote_process, command.c_str(), answer);
    }
    if (result < 0) {
        std::fprintf(stderr, "Comunaction error: %s\n", answer);
        return 2;
    }
    if (result > 0) {
        std::fprintf(stderr, "Error with change item %s in configuration %s to value %s\n", parameter, function, value);
        return 3;
    }
    return 0;
}

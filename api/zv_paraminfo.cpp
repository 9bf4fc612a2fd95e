// zv_paraminfo: print the value of one parameter from a router's settings file.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "cspipe.h"
#include "zv/number.hpp"
#include "zv/settings.hpp"
#include "zv/shell.hpp"

namespace {
constexpr char kOptions[] = "f:p:r:";
constexpr char kUsage[] = "usage zv_paramchange -f <function> -p <param>[-r <profile>] <id> \n";
constexpr std::size_t kCommandLimit = 511;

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
    if (router <= 0) {
        help();
        return 1;
    }
    zv::toUpperCase(parameter);

    char answer[8192];
    int result;
    {
        std::string function_upper = function, function_lower = function;
        zv::toUpperCase(function_upper.data());
        zv::toLowerCase(function_lower.data());
        const std::string key = zv::settings_key(function_upper, parameter);
        // grep would take a line end in its pattern as the start of another
        // pattern; no line of a file can hold such a key anyway.
        const std::string command = "grep -e " + zv::shell_word(zv::regex_literal(key)) + " " +
                                    zv::shell_word(zv::settings_path(profile, function_lower));
        if (key.find('\n') != std::string::npos || command.size() > kCommandLimit) {
            help();
            return 1;
        }
        result = pipe_request(router, remote_process, command.c_str(), answer);
    }
    if (result < 0) {
        std::fprintf(stderr, "Comunaction error: %s\n", answer);
        return 2;
    }
    const char* equals = std::strchr(answer, '=');
    if (result > 0 || !equals) {
        std::fprintf(stderr, "Error with search item %s in configuration %s.\n", parameter, function);
        return 3;
    }
    std::printf("%s", equals + 1);
    return 0;
}

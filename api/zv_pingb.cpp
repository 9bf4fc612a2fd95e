// zv_pingb: make a router ping an address in the background, and return as
// soon as it has started.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "cspipe.h"
#include "zv/answer.h"
#include "zv/capture.hpp"
#include "zv/number.hpp"
#include "zv/output.hpp"

namespace {
constexpr char kOptions[] = "c:s:i:";
constexpr char kUsage[] = "usage zv_pingb -c <count> [-s <size>] [-i <iface>] <id> <address>\n";
constexpr char kNoAnswer[] = "No answer from router.\n";
constexpr char kNotStarted[] = "Error while start ping.\n";
constexpr std::size_t kPartLimit = 127;
constexpr std::size_t kCommandLimit = 511;

void help() { std::fwrite(kUsage, 1, sizeof kUsage - 1, stderr); }
}  // namespace

int main(int argc, char** argv) {
    zv::hold_standard_fds();
    int count = 0;
    std::string size;   // "-s <size>", or empty
    std::string iface;  // "-I <iface>", or empty
    for (int parameter; (parameter = getopt(argc, argv, kOptions)) != -1;) {
        switch (parameter) {
        case 'c': count = zv::read_int(optarg); break;
        case 's':
            if (zv::read_int(optarg) <= 0) {
                help();
                return 1;
            }
            size = zv::ping_size(optarg);  // the text as given, once its number passed
            break;
        case 'i': iface = zv::ping_interface(optarg); break;
        default:  // getopt has already said what was wrong
            help();
            return 1;
        }
    }
    if (count <= 0) {
        help();
        return 1;
    }
    const int router = zv::router_operand(argc, argv);
    if (router <= 0 || optind + 1 >= argc) {
        help();
        return 1;
    }
    const char* address = argv[optind + 1];

    const std::string command = zv::ping_command(count, size, iface, address);
    if (size.size() > kPartLimit || iface.size() > kPartLimit || command.size() > kCommandLimit) {
        help();  // never sent cut short
        return 1;
    }

    char answer[ZV_ANSWER_SIZE];
    const int result = pipe_request(router, remote_process, command.c_str(), answer);
    if (result < 0) {
        std::fwrite(kNoAnswer, 1, sizeof kNoAnswer - 1, stderr);
        return 120;
    }
    if (result > 0) std::fwrite(kNotStarted, 1, sizeof kNotStarted - 1, stderr);
    return result;
}

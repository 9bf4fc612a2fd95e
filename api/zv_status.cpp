// zv_status: print a status category of a router, or the value of one
// entry in it.
#include <cstdio>
#include <string>

#include "cspipe.h"
#include "zv/answer.h"
#include "zv/number.hpp"
#include "zv/output.hpp"
#include "zv/status.hpp"

namespace {
// Sends the status command for a category and prints either the whole answer or, when a further
// argument names an entry, just that entry's value. Exit status 1 means bad usage, 2 a nonzero
// result from the request and 3 that no value was found.
constexpr char kTool[] = "zv_status";
constexpr char kUsage[] = "usage zv_status <id> <category> [<subcategory>]\n";
constexpr std::size_t kRequestLimit = 8191;
constexpr int kLost = 2;

void help() { std::fwrite(kUsage, 1, sizeof kUsage - 1, stderr); }
}  // namespace

int main(int argc, char** argv) {
    zv::hold_standard_fds();
    if (argc <= 2) {
        help();
        return 1;
    }
    const int router = zv::read_int(argv[1]);
    if (router <= 0) {
        help();
        return 1;
    }
    const char* category = argv[2];
    // argc is at least 3 here, so argv[3] exists whenever argc is not 3; arguments beyond it are
    // ignored.
    const char* subcategory = argc != 3 ? argv[3] : nullptr;

    const std::string request = zv::status_command(category);
    if (request.size() > kRequestLimit) {  // never sent cut short
        help();
        return 1;
    }
    char response[ZV_ANSWER_SIZE];
    if (pipe_request(router, remote_process, request.c_str(), response) != 0) return kLost;
    if (!subcategory) {
        std::printf("%s", response);
        return zv::finish_output(kTool, 0, kLost);
    }
    const auto value = zv::status_value(response, subcategory);
    if (!value) return 3;
    // Written by its length, so the value needs no NUL at its end.
    std::fwrite(value->data(), 1, value->size(), stdout);
    return zv::finish_output(kTool, 0, kLost);
}

// zv_status: print a status category of a router, or the value of one
// entry in it.
#include <cstdio>
#include <cstring>
#include <string>

#include "cspipe.h"
#include "zv/number.hpp"
#include "zv/shell.hpp"

namespace {
constexpr char kUsage[] = "usage zv_status <id> <category> [<subcategory>]\n";
constexpr std::size_t kRequestLimit = 8191;
constexpr std::size_t kValueLimit = 511;

void help() { std::fwrite(kUsage, 1, sizeof kUsage - 1, stderr); }
}  // namespace

int main(int argc, char** argv) {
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
    const char* subcategory = argc != 3 ? argv[3] : nullptr;

    const std::string request = "status -v " + zv::shell_word(category);
    if (request.size() > kRequestLimit) {  // never sent cut short
        help();
        return 1;
    }
    char response[8192];
    if (pipe_request(router, remote_process, request.c_str(), response) != 0) return 2;
    if (!subcategory) {
        std::printf("%s", response);
        return 0;
    }

    // The value: from two characters past the first ":" at or after the
    // subcategory, to the end of its line, a carriage return before the
    // line end left out.
    const char* found = std::strstr(response, subcategory);
    if (!found) return 3;
    const char* colon = std::strchr(found, ':');
    if (!colon) return 3;
    const char* end = response + std::strlen(response);
    const char* find_start = colon + 1 < end ? colon + 2 : end;
    const char* find_stop = std::strchr(find_start, '\n');
    if (!find_stop) {
        find_stop = end;
    } else if (find_stop > find_start && find_stop[-1] == '\r') {
        --find_stop;
    }
    const std::string value(find_start, std::min<std::size_t>(find_stop - find_start, kValueLimit));
    std::printf("%s", value.c_str());
    return 0;
}

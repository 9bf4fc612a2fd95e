// zv_remotechange: change access settings the lab keeps for a router, then
// have the service reconnect to it with them.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "cspipe.h"
#include "zv/answer.h"
#include "zv/number.hpp"
#include "zv/output.hpp"

namespace {
constexpr char kOptions[] = "p:i:u:s:t:";
constexpr char kUsage[] = "usage zv_remotechange [-p <port>] [-i <ip>] [-u <user>] [-s <pass>] [-t <protocol>] <id>\n";
constexpr std::size_t kMostChanges = 20;

void help() { std::fwrite(kUsage, 1, sizeof kUsage - 1, stderr); }
}  // namespace

int main(int argc, char** argv) {
    zv::hold_standard_fds();
    std::vector<std::pair<client_request, std::string>> changes;  // in command-line order
    for (int parameter; (parameter = getopt(argc, argv, kOptions)) != -1;) {
        client_request request;
        switch (parameter) {
        case 'i': request = remote_change_address; break;
        case 'p': request = remote_change_port; break;
        case 'u': request = remote_change_user; break;
        case 's': request = remote_change_pass; break;
        case 't': request = remote_change_protocol; break;
        default:  // getopt has already said what was wrong
            help();
            return 1;
        }
        if (changes.size() == kMostChanges) {  // nothing is sent
            help();
            return 1;
        }
        changes.emplace_back(request, optarg);
    }
    const int router = zv::router_operand(argc, argv);
    if (router <= 0) {
        help();
        return 1;
    }

    // Every change is sent, and the reconnect, whatever came of the others;
    // only a lost answer counts against the run.
    char answer[ZV_ANSWER_SIZE];
    int response_result = 0;
    for (const auto& [request, value] : changes)
        if (pipe_request(router, request, value.c_str(), answer) < 0) response_result |= 1;
    if (pipe_request(router, remote_reconnect, nullptr, answer) < 0) response_result |= 1;
    return response_result;
}

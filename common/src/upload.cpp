#include "zv/curl.hpp"

#include <unistd.h>

#include <cstring>
#include <utility>
#include <vector>

#include "cspipe.h"
#include "utils.h"

namespace zv {

bool WebAccess::https() const { return std::strcmp(protocol, "ssh") == 0; }

bool read_web_access(int router, WebAccess& access) {
    for (const auto& [request, answer] :
         {std::pair{remote_status_address, access.ip}, std::pair{remote_status_protocol, access.protocol},
          std::pair{remote_status_user, access.user}, std::pair{remote_status_pass, access.pass}})
        if (pipe_request(router, request, nullptr, answer) < 0) return false;
    return true;
}

void exec_curl(const WebAccess& access, const std::string& file_argument, std::string_view page) {
    const std::string url =
        std::string(access.https() ? "https" : "http") + "://" + access.ip + "/" + std::string(page);
    // The line is far smaller than a pipe holds: written whole before curl
    // starts, it waits there for curl to read it.
    const std::string config = curl_config_line(access.user, access.pass);
    // The tools hold descriptors 0 to 2 open, so neither end of the pipe is
    // a standard descriptor; the read end may still be 0 for another caller.
    int fds[2];
    if (pipe(fds) != 0) return;
    const bool written = write(fds[1], config.data(), config.size()) == static_cast<ssize_t>(config.size());
    close(fds[1]);
    if (!written) return;
    if (fds[0] != STDIN_FILENO) {
        if (dup2(fds[0], STDIN_FILENO) < 0) return;
        close(fds[0]);
    }

    std::vector<const char*> argv = {"curl"};
    if (access.https()) argv.push_back("--ssl");
    argv.insert(argv.end(), {"--fail", "-K", "-", file_argument.c_str(), url.c_str(), nullptr});
    close_all_fds(-1);
    execvp("curl", const_cast<char* const*>(argv.data()));
}

}  // namespace zv

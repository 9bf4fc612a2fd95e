#include "zv/curl.hpp"

#include <unistd.h>

#include <cstring>
#include <utility>
#include <vector>

#include "cspipe.h"
#include "utils.h"

namespace zv {

std::string form_file(std::string_view path) {
    const bool plain = path.find_first_of(";,\"\\") == std::string_view::npos &&
                       (path.empty() || (path.front() != ' ' && path.back() != ' '));
    if (plain) return "@" + std::string(path);
    std::string quoted = "@\"";
    for (const char c : path) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

std::string config_quoted(std::string_view text) {
    std::string quoted = "\"";
    for (const char c : text) {
        switch (c) {
        case '\\': quoted += "\\\\"; break;
        case '"': quoted += "\\\""; break;
        case '\n': quoted += "\\n"; break;
        case '\r': quoted += "\\r"; break;
        case '\t': quoted += "\\t"; break;
        default: quoted += c;
        }
    }
    return quoted + "\"";
}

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
    const std::string config = "user = " + config_quoted(std::string(access.user) + ":" + access.pass) + "\n";
    int fds[2];
    if (pipe(fds) != 0) return;
    const bool written = write(fds[1], config.data(), config.size()) == static_cast<ssize_t>(config.size());
    close(fds[1]);
    if (!written || dup2(fds[0], STDIN_FILENO) < 0) return;
    close(fds[0]);

    std::vector<const char*> argv = {"curl"};
    if (access.https()) argv.push_back("--ssl");
    argv.insert(argv.end(), {"--fail", "-K", "-", file_argument.c_str(), url.c_str(), nullptr});
    close_all_fds(-1);
    execvp("curl", const_cast<char* const*>(argv.data()));
}

}  // namespace zv

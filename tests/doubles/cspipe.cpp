// Test double of the router-connection client: scripted answers, every
// call recorded, and a shell mode that runs commands through a real /bin/sh.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include "cspipe.h"
#include "requests.h"
#include "double.hpp"

extern char** environ;

namespace {

std::string request_name(client_request request) {
    const std::string name = zv_request_name(request);
    return name != "unknown" ? name : "request_" + std::to_string(static_cast<unsigned>(request));
}

// Runs the command with /bin/sh on this host, in a sandbox whose /var is a
// scratch directory, so that what the command writes to the router's /var
// lands nowhere, and whose /etc is `etc` when that is given.
int run_in_shell(const std::string& dir, const std::string& etc, const char* command, std::string& output) {
    std::vector<std::string> env = {"PATH=" + dir + ":/usr/bin:/bin"};
    for (char** entry = environ; *entry; ++entry)
        if (std::strncmp(*entry, "PATH=", 5) != 0) env.emplace_back(*entry);
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return output = "test double: no pipe", -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<const char*> argv = {ZV_BWRAP, "--dev-bind", "/", "/", "--tmpfs", "/var", "--dir", "/var/data"};
    if (!etc.empty()) argv.insert(argv.end(), {"--bind", etc.c_str(), "/etc"});
    argv.insert(argv.end(), {"/bin/sh", "-c", command, nullptr});
    pid_t pid = -1;
    const int spawned =
        posix_spawn(&pid, ZV_BWRAP, &actions, nullptr, const_cast<char**>(argv.data()), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    char chunk[4096];
    for (ssize_t got; (got = read(out[0], chunk, sizeof chunk)) > 0;) output.append(chunk, static_cast<std::size_t>(got));
    close(out[0]);
    if (spawned != 0) return output = "test double: cannot start " ZV_BWRAP, -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

ZV_DOUBLE_API int pipe_request(int router, client_request request, const char* parameter, char* answer) {
    const std::string name = request_name(request);
    zvdouble::record_call("pipe_request " + std::to_string(router) + " " + name + " " +
                          (parameter ? zvtest::literal(parameter) : "null"));
    const zvdouble::Script& script = zvdouble::script();

    std::string text = "test double: no scripted answer";
    int result = -1;
    if (request == remote_process && !script.shell_dir.empty()) {
        text.clear();
        result = run_in_shell(script.shell_dir, script.etc_dir, parameter ? parameter : "", text);
    } else {
        auto found = script.answers.find(name);
        if (found == script.answers.end()) found = script.answers.find("*");
        if (found != script.answers.end()) {
            static std::map<std::string, std::size_t> taken;  // answers used so far, by request
            const std::vector<zvdouble::Answer>& answers = found->second;
            const zvdouble::Answer& next = answers[std::min(taken[found->first]++, answers.size() - 1)];
            text = next.text;
            result = next.result;
        }
    }
    const std::size_t size = std::min(text.size(), zv_answer_limit(request));
    std::memcpy(answer, text.data(), size);
    answer[size] = '\0';
    return result;
}

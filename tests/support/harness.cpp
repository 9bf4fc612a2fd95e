#include "harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace zvtest {

std::vector<std::string> mounts_under(const std::string& path) {
    std::ifstream table("/proc/self/mountinfo");
    std::vector<std::string> found;
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        if (fields >> id >> parent >> device >> root >> point && point.rfind(path + "/", 0) == 0)
            found.push_back(point);
    }
    return found;
}

// mkdtemp overwrites the six X characters in place, so it needs the writable buffer of a string;
// path_ takes the name only after that.
TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zvtest.XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // What a lab of root mounted here (its routers' disks) first.
    const std::vector<std::string> points = mounts_under(path_);
    for (auto point = points.rbegin(); point != points.rend(); ++point)
        umount2(point->c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
    const std::string file = path_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the content is flushed before
    // the path is handed out.
    std::ofstream(file, std::ios::binary) << content;
    return file;
}

// A file that cannot be opened reads as an empty string. run relies on this when it looks for a
// call record that does not exist yet.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string status_field(pid_t pid, const std::string& name) {
    const std::string status = "\n" + read_file("/proc/" + std::to_string(pid) + "/status");
    const std::size_t at = status.find("\n" + name + ":");
    if (at == std::string::npos) return "";
    const std::size_t begin = status.find_first_not_of(" \t", at + name.size() + 2);
    const std::size_t end = status.find('\n', at + 1);
    if (begin >= end) return "";
    return status.substr(begin, status.find_last_not_of(" \t", end - 1) + 1 - begin);
}

long peak_kib(pid_t pid) { return std::atol(status_field(pid, "VmHWM").c_str()); }

std::string bin(const std::string& program) { return std::string(ZV_BIN_DIR) + "/" + program; }

std::vector<std::string> environment_with(const std::vector<std::string>& env) {
    std::vector<std::string> env_text;
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view name(*entry, std::strcspn(*entry, "="));
        bool replaced = false;
        // The "=" is part of the comparison, so only whole names match: for the inherited entry
        // LD=1, the extra LDX=2 is compared as "LDX" against "LD=" and does not replace it.
        for (const std::string& extra : env) replaced |= extra.compare(0, name.size() + 1, std::string(name) + "=") == 0;
        if (!replaced) env_text.emplace_back(*entry);
    }
    env_text.insert(env_text.end(), env.begin(), env.end());
    return env_text;
}

Outcome run(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
            const std::string& input, const Streams& streams, const Signal& signal, const std::string& calls) {
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole name. The
    // tools' getopt messages start with this name, as in "zv_sim: invalid option".
    std::vector<std::string> argv_text = {program.substr(program.rfind('/') + 1)};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers lead into argv_text, which must neither change nor go away before the spawn.
    for (std::string& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_text = environment_with(env);
    std::vector<char*> envp;
    for (std::string& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);

    int in[2], out[2], err[2];
    // Close-on-exec keeps the original pipe ends out of the child; the copies made by dup2 lose
    // the flag and stay open. If the child inherited in[1], it would never see the end of its own
    // input.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // File actions run in the order added, so this replaces the pipe just placed on descriptor 1.
    // The closes below come last and act on the final descriptors.
    if (!streams.out_file.empty())
        posix_spawn_file_actions_addopen(&actions, 1, streams.out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (const int fd : streams.closed) posix_spawn_file_actions_addclose(&actions, fd);
    pid_t pid = -1;
    // posix_spawn returns the error number itself, and it takes a path without searching PATH.
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its copies of the child's ends: while it held out[1] or err[1], the
    // reads below would never reach end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (spawned != 0) throw std::runtime_error("cannot start " + program + ": " + std::strerror(spawned));
    // Input is small: it fits the pipe and is written before reading.
    if (!input.empty() && write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
        throw std::runtime_error("cannot write standard input");
    close(in[1]);

    Outcome outcome;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* into[2] = {&outcome.out, &outcome.err};
    // With no signal to send this starts true, so the record is never read and poll may block.
    bool signalled = signal.number == 0;
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        // The added newline makes sure the record's line has been written to its end.
        if (!signalled && read_file(calls).find(signal.after_call + "\n") != std::string::npos) {
            kill(pid, signal.number);
            signalled = true;
        }
        // While a signal is pending, poll wakes every 10 ms so that the record is looked at again.
        // An interrupted poll is retried.
        if (poll(fds, 2, signalled ? -1 : 10) < 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !fds[i].revents) continue;
            char chunk[65536];
            const ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
            if (got > 0) {
                into[i]->append(chunk, static_cast<std::size_t>(got));
            } else {
                close(fds[i].fd);
                // poll ignores negative descriptors, and the loop ends once both are -1.
                fds[i].fd = -1;
            }
        }
    }
    int status = 0;
    // Waiting comes after draining, since a child blocked on a full pipe would never exit.
    waitpid(pid, &status, 0);
    // A child ended by signal 15 gives 143, as a shell reports it.
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return outcome;
}

Outcome run_tool(const std::string& tool, const std::vector<std::string>& args, const std::string& script,
                 const std::vector<std::string>& env, const Streams& streams, const Signal& signal) {
    // Must outlive the read of the call record below.
    TempDir dir;
    std::vector<std::string> full_env = {"LD_LIBRARY_PATH=" ZV_DOUBLES_DIR,
                                         "ZV_DOUBLE_SCRIPT=" + dir.write("script", script),
                                         "ZV_DOUBLE_CALLS=" + dir.path() + "/calls"};
    full_env.insert(full_env.end(), env.begin(), env.end());
    Outcome outcome = run(bin(tool), args, full_env, "", streams, signal, dir.path() + "/calls");
    // A tool that made no call may leave no file, which gives an empty list.
    std::istringstream calls(read_file(dir.path() + "/calls"));
    for (std::string line; std::getline(calls, line);) outcome.calls.push_back(line);
    return outcome;
}

Outcome run_tool_timed(const std::string& tool, const std::vector<std::string>& args, const std::string& script,
                       const std::vector<std::string>& env) {
    std::vector<std::string> timed = env;
    timed.push_back("ZV_DOUBLE_TIMED=1");
    return run_tool(tool, args, script, timed);
}

}  // namespace zvtest

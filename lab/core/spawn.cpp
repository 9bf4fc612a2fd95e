/*
 * Starts child programs through posix_spawn and, where asked, waits until they report themselves
 * ready. spawn does every start: it lays out the child's descriptors, signal state, arguments and
 * environment, and leaves the returned pid for the caller to reap. run_quietly waits for the exit,
 * while spawn_ready passes a pipe's write end to the child and has await_ready read the line that
 * the child sends with say_ready.
 */
#include "spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern char** environ;

namespace lab {
namespace {

// Borrows the strings' storage, so `texts` must outlive the list and stay unchanged while it is
// used. The closing null is how the spawn functions find the end.
std::vector<char*> pointers(const std::vector<std::string>& texts) {
    std::vector<char*> list;
    for (const std::string& text : texts) list.push_back(const_cast<char*>(text.c_str()));
    list.push_back(nullptr);
    return list;
}

// Ties the destroy call to scope, so each return from spawn releases what init set up.
struct Actions {
    posix_spawn_file_actions_t actions;
    Actions() { posix_spawn_file_actions_init(&actions); }
    ~Actions() { posix_spawn_file_actions_destroy(&actions); }
};

struct Attributes {
    posix_spawnattr_t attributes;
    Attributes() { posix_spawnattr_init(&attributes); }
    ~Attributes() { posix_spawnattr_destroy(&attributes); }
};

}  // namespace

Result<pid_t> spawn(const Child& child) {
    Actions owned;
    posix_spawn_file_actions_t& actions = owned.actions;
    int highest = 2;
    const std::pair<int, int> standard[] = {{0, child.in}, {1, child.out}, {2, child.err}};
    for (const auto& [number, ours] : standard) {
        if (ours < 0)
            posix_spawn_file_actions_addopen(&actions, number, "/dev/null", number == 0 ? O_RDONLY : O_WRONLY, 0);
        else
            posix_spawn_file_actions_adddup2(&actions, ours, number);
    }
    for (const auto& [number, ours] : child.fds) {
        posix_spawn_file_actions_adddup2(&actions, ours, number);
        highest = std::max(highest, number);
    }
    // File actions run in the child in the order they were added, so this one comes last: earlier
    // it could close a descriptor still to be duplicated. With fds {{3, 9}}, 9 is copied to 3 and
    // closing starts at 4.
    posix_spawn_file_actions_addclosefrom_np(&actions, highest + 1);
    Attributes kept;
    posix_spawnattr_t& attributes = kept.attributes;
    // A program starts with no signal blocked or ignored, whatever its
    // parent holds: the service blocks the signals that end it, and a child
    // that inherited that mask could not be stopped by SIGTERM.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                             (child.new_session ? POSIX_SPAWN_SETSID : 0)));

    const auto argv = pointers(child.argv);
    const auto envp = pointers(child.env);
    // With no env given, envp holds just its closing null, which would start the child with an
    // empty environment; environ is passed instead.
    char* const* env = child.env.empty() ? environ : envp.data();
    pid_t pid = -1;
    const int failed = child.search_path ? posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), env)
                                         : posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), env);
    // The spawn functions return the error number, so the message is made from that and not from
    // errno.
    if (failed != 0) return Failure{"cannot start " + child.argv[0] + ": " + std::strerror(failed)};
    return pid;
}

int run_quietly(const std::vector<std::string>& argv) {
    const auto pid = spawn({.argv = argv, .search_path = true});
    if (!pid) return -1;
    int status = 0;
    while (waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string lab_program(const std::string& name) {
    // Read as the kernel names it: a program rebuilt while it runs is
    // "<path> (deleted)", which realpath cannot resolve.
    char self[4096];
    // readlink adds no terminating zero, so the string is built from the length it returns; a
    // failure leaves the path empty.
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path(self, length > 0 ? static_cast<std::size_t>(length) : 0);
    if (constexpr std::string_view deleted = " (deleted)"; path.ends_with(deleted))
        path.resize(path.size() - deleted.size());
    // min turns a missing slash (npos) into the string's end, where erase removes nothing; npos
    // itself would make it throw. /opt/z/bin/tool becomes /opt/z/bin here, and
    // /opt/z/libexec/zarvel/<name> below.
    path.erase(std::min(path.rfind('/'), path.size()));  // <prefix>/bin
    return path.substr(0, path.rfind('/')) + "/libexec/zarvel/" + name;
}

Status await_ready(int fd, int timeout_ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string said;
    for (;;) {
        int wait = -1;
        if (timeout_ms >= 0) {
            // Worked out anew each round from the fixed end time, so neither a signal nor a line
            // arriving in pieces lengthens the total wait.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return Failure{"it did not say it was ready in time"};
            wait = static_cast<int>(left.count());
        }
        pollfd ready{fd, POLLIN, 0};
        const int got = poll(&ready, 1, wait);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) continue;
        char chunk[512];
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) said.append(chunk, static_cast<std::size_t>(n));
        // Stops at a whole line or at end of file, which comes when the last write end closes.
        if (n <= 0 || said.find('\n') != std::string::npos) break;
    }
    if (said == "ok\n") return {};
    const std::size_t end = said.find('\n');
    // Without a newline, end is npos and substr takes all that came; a child that ended silently
    // gives an empty reason.
    return Failure{said.substr(0, end)};
}

Result<pid_t> spawn_ready(Child child, int timeout_ms) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return Failure{std::string("cannot make a pipe: ") + std::strerror(errno)};
    child.fds.emplace_back(3, ready[1]);
    const auto pid = spawn(child);
    // Our copy must go before the wait: while it stayed open, a child that died silently would
    // never show as end of file, and a limit of -1 would wait forever.
    close(ready[1]);
    const Status said = pid ? await_ready(ready[0], timeout_ms) : pid.status();
    close(ready[0]);
    if (said) return *pid;
    if (pid) {
        kill(*pid, SIGKILL);
        while (waitpid(*pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    return Failure{said.why()};
}

void say_ready(int fd, const std::string& text) {
    if (fd < 0) {
        if (text != "ok") std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, text.c_str());
        return;
    }
    const std::string line = text + "\n";
    (void)!write(fd, line.data(), line.size());
    close(fd);
}

}  // namespace lab

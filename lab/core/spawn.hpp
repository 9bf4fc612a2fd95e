// Starting the lab's programs and the outside programs it uses, all one
// way: nothing of the starter reaches the child but what is named.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "status.hpp"

namespace lab {

struct Child {
    std::vector<std::string> argv = {};
    // The child's environment; empty: this process's own.
    std::vector<std::string> env = {};
    bool search_path = false;  // argv[0] is looked up on PATH
    // The child's standard input, output and errors: a descriptor of ours,
    // or -1 for /dev/null.
    int in = -1, out = -1, err = -1;
    // Further descriptors: {the child's number, ours}. Every other one is closed.
    std::vector<std::pair<int, int>> fds = {};
    bool new_session = false;  // outlives the starter's session and terminal
};

Result<pid_t> spawn(const Child& child);

// Runs a program to its end with nothing of ours (openssl, for the lab's
// certificates); its exit status, or -1 when it did not run or was killed.
int run_quietly(const std::vector<std::string>& argv);

// One of the lab's own programs, <prefix>/libexec/zarvel/<name>, found
// beside the running program (<prefix>/bin or <prefix>/sbin), so a build
// tree runs its own.
std::string lab_program(const std::string& name);

// The readiness rule of every program the lab starts: it writes one line
// on the descriptor it was given, "ok" once it serves, or why it cannot,
// and closes it. Waits for that line (or for the program to end without
// one) at most `timeout_ms` (-1: no limit).
Status await_ready(int fd, int timeout_ms);
// Starts a program under that rule, its ready descriptor being its 3, and
// waits for its line: its pid once it serves; else why not, with the child
// killed and reaped.
Result<pid_t> spawn_ready(Child child, int timeout_ms);
// What a started program says on that descriptor; -1: nothing to say it on
// (it then says why on its standard error, after its name).
void say_ready(int fd, const std::string& text);

}  // namespace lab

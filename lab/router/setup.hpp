// What the parts of zvrouter share: the router's options as the service
// gives them, and how a step of the set-up fails.
#pragma once

#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace lab::router {

// Where the router's own programs stand, first on its PATH.
inline constexpr char kProgramsMount[] = "/run/zarvel/bin";
// The routers' own build of the system's shell, among them but off the PATH.
inline constexpr char kRouterShell[] = "/run/zarvel/bin/shell/sh";

struct Options {
    int router;
    std::string root, programs;
    unsigned uid;
    long tmp_mib, max_processes, max_memory_mib, total_memory_mib, root_mib;
};

struct Failure {
    std::string what;
};

[[noreturn]] inline void fail(const std::string& what) { throw Failure{what + ": " + std::strerror(errno)}; }

inline void check(bool ok, const std::string& what) {
    if (!ok) fail(what);
}

// A wait status as a shell reports it: 128 + the signal for one killed.
inline int exit_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// The router's file system, made in a mount namespace of this process's
// own, then made its root: of the host only /usr and the /bin, /sbin and
// /lib* that lead there, read-only; the router's own /etc and /var; a /tmp
// of bounded size; a /dev of the harmless devices; its own /proc.
void build_root(const Options& options, bool as_root);

}  // namespace lab::router

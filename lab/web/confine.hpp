// The HTTP half of the web interface, apart from everything of the host's
// and the lab's: a process of namespaces of its own (user, mount, PID,
// network, IPC, UTS, cgroup) with an empty read-only root, no capability,
// and a system-call filter that kills it on anything serving does not
// need (opening a path, making a socket, running a program, tracing...).
// Its ids outside are the router's own in a lab of root, and in an
// ordinary user's lab the owner's, with none of the owner's files in
// sight. It serves on the sockets it is handed alone.
#pragma once

#include <sys/types.h>

#include <functional>

#include "status.hpp"

namespace web {

// Starts `serve` in a new process of namespaces of its own, mapped to
// the router's ids (see above), which the kernel ends when this process
// ends; its pid, or why not.
lab::Result<pid_t> start_apart(int router, const std::function<int()>& serve);

// From `serve`: gives up the host's files and every right, and from here
// on allows only the calls that serving takes.
lab::Status confine();

}  // namespace web

// Running a shell command on a simulated router: a bubblewrap sandbox in
// which the router's own directories stand at /etc, /var and /tmp.
#pragma once

#include <string>

namespace lab {

// Whether the router has a root to run commands in.
bool router_reachable(int router);

// Runs `command` with /bin/sh -c on the router and returns its exit status,
// with standard output and standard error together in `output`, cut to
// `limit` bytes, without the line ends that close it. Returns as soon as that shell ends, even while a job it
// put in the background runs on. Returns -1 with an error text in `output`
// when the router could not be reached.
int run_on_router(int router, const char* command, std::string& output, std::size_t limit);

}  // namespace lab

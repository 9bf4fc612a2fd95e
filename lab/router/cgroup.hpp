// A simulated router's cgroup: one bound on the memory of all its
// processes together (the pages of memfd and tmpfs files included, which
// are charged to the cgroup of whoever wrote them) and one on how many
// processes it runs, where the lab can have a cgroup. It stands below the
// service's own cgroup: in cgroup v2 when the service's cgroup there has
// the memory and pids controllers (memory.max, memory.swap.max, pids.max),
// else in v1's memory and pids hierarchies (memory.limit_in_bytes,
// memory.memsw.limit_in_bytes, pids.max). Root can always make one; an
// ordinary user where its cgroup is delegated to it (systemd's
// Delegate=yes), and nowhere else.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace lab::router {

struct Bounds {
    long memory_mib;
    long processes;
};

class Cgroup {
public:
    // The router's cgroup, made (or taken over from a router that ended
    // without removing it) with `bounds`. Without one, none() holds and
    // `why` says what stood in the way.
    Cgroup(const std::string& name, const Bounds& bounds, std::string& why);
    // Removes it, once the router's processes are gone.
    ~Cgroup();
    Cgroup(const Cgroup&) = delete;
    Cgroup& operator=(const Cgroup&) = delete;

    bool none() const { return dirs_.empty(); }
    // Puts `pid`, and so whatever it starts, in the cgroup.
    bool enter(pid_t pid, std::string& why) const;
    // How many of its processes the kernel ended for want of memory.
    long oom_kills() const;
    // In a child of the process that made it: lets go of it, so that
    // nothing of it stays there (the child never removes it).
    void leave_in_child();

    // Why a lab of this user could have no cgroup here; empty when it can.
    static std::string unavailable();

private:
    std::vector<std::string> dirs_;  // one per hierarchy: v2's, or v1's memory and pids
    std::vector<int> procs_;         // their cgroup.procs, opened as they were made
    void release();
};

}  // namespace lab::router

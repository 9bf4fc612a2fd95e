// The bound on what a simulated router of an ordinary user's lab keeps on
// disk (a lab of root gives it a disk of its own, disk.hpp): its /etc and
// /var together, each file at least one block (so that empty files and
// directories count too), a file with several names once, and the files
// its processes hold open that no directory names any more. They are
// plain directories of the host, which no file system bounds, so zvrouter
// counts them before the router starts and again on each change (inotify)
// while it runs; a router found past the bound is not started, and one
// that grows past it is stopped. Each single file is held to the bound by
// the kernel as it is written (RLIMIT_FSIZE); what writers take at once
// before the count sees it is not.
#pragma once

#include <sys/types.h>

#include <string>

namespace lab::router {

class RootBound {
public:
    // For the router whose root is `root`, bound to `bytes`.
    RootBound(const std::string& root, long long bytes);
    ~RootBound();
    RootBound(const RootBound&) = delete;
    RootBound& operator=(const RootBound&) = delete;

    // Readable when something of the router's files may have grown.
    int changes() const { return watch_; }
    // Counts the files again (and those the processes below `init` hold
    // open, once it runs), watching every directory met. Empty while
    // within the bound; else what is past it.
    std::string count(pid_t init = -1);
    // In a child of the process that made it: lets go of the watch.
    void leave_in_child();

private:
    const std::string root_;
    const long long bytes_;
    int watch_ = -1;
};

}  // namespace lab::router

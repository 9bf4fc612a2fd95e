// A pipe whose two ends are owned, and close on exec.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include "rootfs.hpp"  // Fd

namespace lab {

// False (errno set) when none can be made; `flags` are pipe2's beside O_CLOEXEC.
inline bool make_pipe(Fd& read_end, Fd& write_end, int flags = 0) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | flags) != 0) return false;
    read_end = Fd(fds[0]);
    write_end = Fd(fds[1]);
    return true;
}

}  // namespace lab

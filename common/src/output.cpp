/*
 * One function fills whichever of descriptors 0 to 2 are closed with /dev/null; the other flushes
 * and closes stdout and turns a failed write into lost_status.
 */
#include "zv/output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zv {

void hold_standard_fds() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor is the one being held.
        const int held = open("/dev/null", O_RDONLY);
        if (held != fd && held >= 0) close(held);
    }
}

int finish_output(const char* tool, int status, int lost_status) {
    bool failed = std::fflush(stdout) != 0 || std::ferror(stdout);
    // Kept now, since the fclose below may change errno before strerror reads it.
    int error = errno;
    if (std::fclose(stdout) != 0 && !failed) {
        failed = true;
        error = errno;
    }
    if (!failed) return status;
    std::fprintf(stderr, "%s: write error: %s\n", tool, std::strerror(error));
    return lost_status;
}

}  // namespace zv

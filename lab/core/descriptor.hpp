// A descriptor owned: closed when it goes.
#pragma once

#include <fcntl.h>
#include <unistd.h>

namespace lab {

struct Descriptor {
    int fd = -1;
    Descriptor() = default;
    explicit Descriptor(int from) : fd(from) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { reset(); }
    void reset() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
};

// A pipe whose ends close on exec; false (errno set) when none can be made.
inline bool make_pipe(Descriptor& read_end, Descriptor& write_end, int flags = 0) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | flags) != 0) return false;
    read_end.fd = fds[0];
    write_end.fd = fds[1];
    return true;
}

}  // namespace lab

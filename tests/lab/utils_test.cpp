// The stand-in utility library.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "utils.h"

namespace {

// In a child: opens descriptors, closes all but `keep` above 2, and
// reports through its exit status which of them are still open (bit i for
// the i-th), with bit 7 set when standard error was closed.
int survivors(int keep_index) {
    const pid_t pid = fork();
    if (pid == 0) {
        int fds[6];
        for (int& fd : fds) fd = open("/dev/null", O_RDONLY);
        const int keep = keep_index < 0 ? -1 : fds[keep_index];
        if (close_all_fds(keep) != 0) _exit(255);
        int open_now = fcntl(2, F_GETFD) == -1 ? 0x80 : 0;
        for (int i = 0; i < 6; ++i)
            if (fcntl(fds[i], F_GETFD) != -1) open_now |= 1 << i;
        _exit(open_now);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(CloseAllFds, ClosesEverythingAboveStandardError) { EXPECT_EQ(survivors(-1), 0); }

TEST(CloseAllFds, KeepsTheOneAskedFor) {
    EXPECT_EQ(survivors(0), 1 << 0);
    EXPECT_EQ(survivors(3), 1 << 3);
    EXPECT_EQ(survivors(5), 1 << 5);
}

}  // namespace

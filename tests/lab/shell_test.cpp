// `zvlab shell` on a terminal, as a person at a terminal uses it: the
// test holds a pseudo-terminal whose other end is zvlab's controlling
// terminal, types on it and reads what comes back.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "lab_fixture.hpp"

namespace zvtest {
namespace {

// A condition that does not come in this long has failed: far beyond what
// any of them takes on a loaded host.
constexpr std::chrono::milliseconds kPatience{60000};

class Shell : public LabTest {
protected:
    void SetUp() override {
        LabTest::SetUp();
        ASSERT_EQ(lab({"add", "7"}).status, 0);
        ASSERT_EQ(openpty(&terminal_, &caller_, nullptr, nullptr, nullptr), 0);
        caller_name_ = ttyname(caller_);
        zvlab_ = fork();
        if (zvlab_ == 0) {
            setsid();
            ioctl(caller_, TIOCSCTTY, 0);
            for (int fd = 0; fd <= 2; ++fd) dup2(caller_, fd);
            close_range(3, ~0U, 0);
            std::string lab = "ZV_LAB_DIR=" + dir.path();
            const std::string program = bin("zvlab");
            char* argv[] = {const_cast<char*>("zvlab"), const_cast<char*>("shell"), const_cast<char*>("7"), nullptr};
            char* envp[] = {lab.data(), const_cast<char*>("TERM=dumb"), nullptr};
            execve(program.c_str(), argv, envp);
            _exit(127);
        }
        ASSERT_GT(zvlab_, 0);
        ASSERT_TRUE(await_output("router7# "));
    }
    void TearDown() override {
        if (zvlab_ > 0 && waitpid(zvlab_, nullptr, WNOHANG) == 0) {
            kill(zvlab_, SIGKILL);
            waitpid(zvlab_, nullptr, 0);
        }
        close(terminal_);
        close(caller_);
        LabTest::TearDown();
    }

    void type(const std::string& keys) { ASSERT_EQ(write(terminal_, keys.data(), keys.size()), ssize_t(keys.size())); }
    // Reads what the terminal shows until `text` is among it.
    bool await_output(const std::string& text, std::chrono::milliseconds patience = kPatience) {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (shown_.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            pollfd ready{terminal_, POLLIN, 0};
            if (poll(&ready, 1, 100) != 1) continue;
            char bytes[4096];
            const ssize_t n = read(terminal_, bytes, sizeof bytes);
            if (n > 0) shown_.append(bytes, static_cast<std::size_t>(n));
        }
        return true;
    }
    // Asks the router, as another tool would, until `command` prints `text`.
    bool await_on_router(const std::string& command, const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (request(7, remote_process, command.c_str()).text != text) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }
    // zvlab's exit status, or -1 if it does not end; what it shows
    // meanwhile is read on.
    int await_exit() {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        int status = 0;
        while (waitpid(zvlab_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) return -1;
            await_output(std::string(1, '\0'), std::chrono::milliseconds(100));
        }
        zvlab_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    bool zvlab_running() const { return waitpid(zvlab_, nullptr, WNOHANG) == 0; }

    int terminal_ = -1;  // the test's end: what a terminal emulator holds
    int caller_ = -1;    // zvlab's controlling terminal
    std::string caller_name_;
    pid_t zvlab_ = -1;
    std::string shown_;
};

TEST_F(Shell, CtrlCAndCtrlZReachTheCommandInside) {
    type("sleep 1000\n");
    ASSERT_TRUE(await_on_router("pgrep -x sleep >/dev/null && echo runs", "runs"));
    type("\x03");
    type("echo after-$((6*7))\n");
    EXPECT_TRUE(await_output("after-42")) << shown_;
    EXPECT_TRUE(zvlab_running()) << "Ctrl-C ended zvlab";

    type("sleep 1001\n");
    ASSERT_TRUE(await_on_router("pgrep -x sleep >/dev/null && echo runs", "runs"));
    type("\x1a");
    EXPECT_TRUE(await_output("Stopped")) << shown_;
    EXPECT_EQ(request(7, remote_process, "ps -o stat= -C sleep | cut -c1").text, "T");
    type("fg\n");
    ASSERT_TRUE(await_on_router("ps -o stat= -C sleep | cut -c1", "S"));
    type("\x03");
    type("echo back-$((6*7))\n");
    EXPECT_TRUE(await_output("back-42")) << shown_;
    type("exit 7\n");
    EXPECT_EQ(await_exit(), 7) << shown_;
}

TEST_F(Shell, TerminalSizeFollowsTheCallers) {
    const winsize size{40, 132, 0, 0};
    ASSERT_EQ(ioctl(terminal_, TIOCSWINSZ, &size), 0);  // the window was resized: zvlab is told with SIGWINCH
    type("while [ \"$(stty size)\" != '40 132' ]; do sleep 0.1; done; echo size-$((40*132))\n");
    EXPECT_TRUE(await_output("size-5280")) << shown_;
    type("exit\n");
    EXPECT_EQ(await_exit(), 0) << shown_;
}

// A job the shell leaves behind keeps trying to read the terminal it had.
// After zvlab has ended, what the person types next is the next program's
// (here the test's own read), never the job's.
TEST_F(Shell, LeftBehindJobCannotReadWhatIsTypedNext) {
    type("exec 3<&0; (trap '' HUP TTIN; while :; do echo >>/tmp/tries; cat <&3 >>/tmp/caught; sleep 0.1; done) &\n");
    ASSERT_TRUE(await_on_router("[ -s /tmp/tries ] && echo trying", "trying"));
    type("exit\n");
    ASSERT_EQ(await_exit(), 0) << shown_;

    type("typed-after\n");
    std::string typed;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (typed.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd ready{caller_, POLLIN, 0};
        if (poll(&ready, 1, 100) != 1) continue;
        char bytes[256];
        const ssize_t n = read(caller_, bytes, sizeof bytes);
        if (n > 0) typed.append(bytes, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(typed, "typed-after\n");
    // The job lived on and tried again after the text was typed.
    const std::string tries = request(7, remote_process, "wc -l < /tmp/tries").text;
    EXPECT_TRUE(await_on_router("[ $(wc -l < /tmp/tries) -gt " + tries + " ] && echo again", "again"));
    EXPECT_EQ(request(7, remote_process, "cat /tmp/caught").text, "");
    // Nothing in the router holds the caller's terminal.
    const std::string holders = "for f in /proc/[0-9]*/fd/*; do readlink $f; done >/tmp/links 2>/dev/null; "
                                "grep -c -x '" + caller_name_ + "' /tmp/links";
    EXPECT_EQ(request(7, remote_process, holders.c_str()).text, "0");
}

}  // namespace
}  // namespace zvtest

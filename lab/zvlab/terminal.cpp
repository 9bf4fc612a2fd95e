#include "terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <optional>
#include <thread>

#include "fd.hpp"

namespace zvlab {
namespace {

// What zvlab writes after the shell ended (a job left behind may write on)
// is relayed until it pauses this long, and this much at the most.
constexpr int kLastOutputPauseMs = 200;
constexpr std::size_t kLastOutputBound = 1 << 20;
// Input the router does not take yet is held up to this much.
constexpr std::size_t kPendingBound = 1 << 16;

// What the signal handlers need, so it stands outside any frame: the
// caller's terminal modes to give back, and where a change of its size is
// told to the relay.
struct Caller {
    termios modes{};
    bool raw = false;
    int resized = -1;
} caller;

void on_resize(int) {
    const char byte = 0;
    (void)!write(caller.resized, &byte, 1);
}

// zvlab ended by a signal gives the caller's terminal its modes back first.
void on_end(int number) {
    if (caller.raw) tcsetattr(STDIN_FILENO, TCSADRAIN, &caller.modes);
    signal(number, SIG_DFL);
    raise(number);
}

constexpr int kEndSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Moves what the caller types to the pseudo-terminal, what the router
// writes to the caller, and the caller's terminal size, until told to stop.
class Relay {
public:
    Relay(int master, int stop, int resized, bool from_terminal)
        : master_(master), stop_(stop), resized_(resized), from_terminal_(from_terminal) {
        termios modes{};
        if (tcgetattr(master, &modes) == 0) end_of_input_ = static_cast<char>(modes.c_cc[VEOF]);
    }
    void run() {
        for (;;) {
            const bool take = input_open_ && pending_.size() < kPendingBound;
            pollfd fds[4] = {{take ? STDIN_FILENO : -1, POLLIN, 0},
                             {master_, static_cast<short>(POLLIN | (pending_.empty() ? 0 : POLLOUT)), 0},
                             {stop_, POLLIN, 0},
                             {resized_, POLLIN, 0}};
            if (poll(fds, 4, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[2].revents) break;
            if (fds[3].revents) copy_size();
            if (fds[0].revents) take_input();
            if (fds[1].revents & POLLOUT) give_input();
            if ((fds[1].revents & POLLIN) && !relay_output()) break;
        }
        last_output();
    }

private:
    void copy_size() {
        char bytes[64];
        while (read(resized_, bytes, sizeof bytes) > 0) {
        }
        winsize size{};
        if (ioctl(STDIN_FILENO, TIOCGWINSZ, &size) == 0) ioctl(master_, TIOCSWINSZ, &size);
    }
    void take_input() {
        char bytes[4096];
        const ssize_t n = read(STDIN_FILENO, bytes, sizeof bytes);
        if (n > 0) {
            pending_.append(bytes, static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            input_open_ = false;
            // Input that is not a terminal ends as a terminal's does.
            if (!from_terminal_) pending_ += end_of_input_;
        }
    }
    void give_input() {
        const ssize_t n = write(master_, pending_.data(), pending_.size());
        if (n > 0) pending_.erase(0, static_cast<std::size_t>(n));
    }
    bool relay_output() {
        char bytes[4096];
        const ssize_t n = read(master_, bytes, sizeof bytes);
        if (n < 0) return errno == EINTR || errno == EAGAIN;
        return n > 0 && write_all(STDOUT_FILENO, bytes, static_cast<std::size_t>(n));
    }
    // The shell has ended, and its last output may still be on its way.
    // The read fails (EIO) once everything is read and no process holds
    // the pseudo-terminal any more.
    void last_output() {
        char bytes[4096];
        for (std::size_t relayed = 0; relayed < kLastOutputBound;) {
            pollfd ready{master_, POLLIN, 0};
            if (poll(&ready, 1, kLastOutputPauseMs) <= 0) break;
            const ssize_t n = read(master_, bytes, sizeof bytes);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0 || !write_all(STDOUT_FILENO, bytes, static_cast<std::size_t>(n))) break;
            relayed += static_cast<std::size_t>(n);
        }
    }

    const int master_, stop_, resized_;
    const bool from_terminal_;
    char end_of_input_ = 4;  // Ctrl-D
    bool input_open_ = true;
    std::string pending_;
};

// The caller's terminal in raw mode for the length of the shell, and the
// signals that must give it back its modes.
class RawCaller {
public:
    RawCaller(const termios& modes, int resized) {
        caller.modes = modes;
        caller.resized = resized;
        termios raw = modes;
        cfmakeraw(&raw);
        struct sigaction action {};
        action.sa_flags = SA_RESTART;
        action.sa_handler = on_end;
        for (std::size_t i = 0; i < std::size(kEndSignals); ++i) sigaction(kEndSignals[i], &action, &saved_[i]);
        action.sa_handler = on_resize;
        sigaction(SIGWINCH, &action, &saved_winch_);
        caller.raw = tcsetattr(STDIN_FILENO, TCSADRAIN, &raw) == 0;
    }
    ~RawCaller() {
        if (caller.raw) tcsetattr(STDIN_FILENO, TCSADRAIN, &caller.modes);
        caller.raw = false;
        sigaction(SIGWINCH, &saved_winch_, nullptr);
        for (std::size_t i = 0; i < std::size(kEndSignals); ++i) sigaction(kEndSignals[i], &saved_[i], nullptr);
    }
    RawCaller(const RawCaller&) = delete;
    RawCaller& operator=(const RawCaller&) = delete;

private:
    struct sigaction saved_[std::size(kEndSignals)]{};
    struct sigaction saved_winch_ {};
};

}  // namespace

int relay_terminal(const std::function<int(int terminal)>& call, std::string& error) {
    termios modes{};
    winsize size{};
    const bool terminal = tcgetattr(STDIN_FILENO, &modes) == 0;
    const bool sized = terminal && ioctl(STDIN_FILENO, TIOCGWINSZ, &size) == 0;
    int ends[2];
    if (openpty(&ends[0], &ends[1], nullptr, terminal ? &modes : nullptr, sized ? &size : nullptr) != 0)
        return error = std::string("cannot make a pseudo-terminal: ") + std::strerror(errno), -1;
    lab::Fd master(ends[0]), slave(ends[1]), stop_read, stop_write, resized_read, resized_write;
    if (!terminal && tcgetattr(slave.get(), &modes) == 0) {
        // Input that is not a terminal is neither echoed nor are the line
        // ends of the output turned into \r\n: what a pipe gives, it gets.
        modes.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
        modes.c_oflag &= ~static_cast<tcflag_t>(ONLCR);
        tcsetattr(slave.get(), TCSANOW, &modes);
    }
    if (!lab::make_pipe(stop_read, stop_write) || !lab::make_pipe(resized_read, resized_write, O_NONBLOCK))
        return error = std::string("cannot make a pipe: ") + std::strerror(errno), -1;
    fcntl(master.get(), F_SETFD, FD_CLOEXEC);
    fcntl(slave.get(), F_SETFD, FD_CLOEXEC);
    fcntl(master.get(), F_SETFL, O_NONBLOCK);

    int result;
    {
        std::optional<RawCaller> raw;
        if (terminal) raw.emplace(modes, resized_write.get());
        Relay relay(master.get(), stop_read.get(), resized_read.get(), terminal);
        std::thread relaying(&Relay::run, &relay);
        result = call(slave.get());
        slave = lab::Fd();
        const char byte = 0;
        (void)!write(stop_write.get(), &byte, 1);
        relaying.join();
    }
    // Closed, the pseudo-terminal is hung up for anything the shell left in
    // the router: it reads and writes nothing more.
    master = lab::Fd();
    return result;
}

}  // namespace zvlab

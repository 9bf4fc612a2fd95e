// zvlab run as a person runs it: its standard output on a pseudo-terminal.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "harness.hpp"

extern char** environ;

namespace zvtest {

struct TerminalSetup {
    unsigned short columns = 80;
    std::string term = "xterm";
    bool no_colour = true;
    bool errors_too = false;  // standard error on the terminal too, else in Outcome::err
};

// zvlab of the lab at `lab_dir` with its standard output on a
// pseudo-terminal `columns` wide (no \r\n made of line ends), in the
// caller's environment with TERM and NO_COLOR as given; what the terminal
// showed.
inline Outcome zvlab_on_terminal(const std::string& lab_dir, const std::vector<std::string>& args,
                                 const TerminalSetup& setup = {}) {
    winsize size{};
    size.ws_row = 24;
    size.ws_col = setup.columns;
    int terminal = -1, zvlab_end = -1;
    Outcome got;
    if (openpty(&terminal, &zvlab_end, nullptr, nullptr, &size) != 0) return got.err = "no pseudo-terminal", got;
    termios modes{};
    tcgetattr(zvlab_end, &modes);
    modes.c_oflag &= ~static_cast<tcflag_t>(ONLCR);
    tcsetattr(zvlab_end, TCSANOW, &modes);
    std::vector<std::string> env_text = {"ZV_LAB_DIR=" + lab_dir, "TERM=" + setup.term};
    if (setup.no_colour) env_text.push_back("NO_COLOR=1");
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view text(*entry);
        bool given = false;
        for (const char* name : {"ZV_LAB_DIR=", "TERM=", "NO_COLOR=", "COLUMNS="}) given |= text.starts_with(name);
        if (!given) env_text.emplace_back(text);
    }
    const std::string err_file = lab_dir + "/terminal.err";
    const pid_t zvlab = fork();
    if (zvlab == 0) {
        dup2(zvlab_end, STDOUT_FILENO);
        dup2(open("/dev/null", O_RDONLY), STDIN_FILENO);
        if (setup.errors_too)
            dup2(zvlab_end, STDERR_FILENO);
        else
            dup2(open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDERR_FILENO);
        close_range(3, ~0U, 0);
        std::vector<std::string> argv_text = {"zvlab"};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv, envp;
        for (std::string& arg : argv_text) argv.push_back(arg.data());
        for (std::string& entry : env_text) envp.push_back(entry.data());
        argv.push_back(nullptr);
        envp.push_back(nullptr);
        execve(bin("zvlab").c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(zvlab_end);
    // The terminal reads nothing more (EIO) once zvlab has ended; far
    // beyond what a command takes on a loaded host.
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < deadline;) {
        pollfd ready{terminal, POLLIN, 0};
        if (poll(&ready, 1, 100) != 1) continue;
        char bytes[4096];
        const ssize_t n = read(terminal, bytes, sizeof bytes);
        if (n <= 0) break;
        got.out.append(bytes, static_cast<std::size_t>(n));
    }
    close(terminal);
    int status = 0;
    waitpid(zvlab, &status, 0);
    got.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (!setup.errors_too) got.err = read_file(err_file);
    return got;
}

}  // namespace zvtest

// zvlab dashboard: the lab at a glance in a browser, live, for its owner
// alone. The page's buttons run zvlab's own commands, as a person at the
// command line would.
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>

#include "dashboard.hpp"
#include "spawn.hpp"
#include "zvlab.hpp"

namespace zvlab {
namespace {

// The most of what a command says that the page is shown.
constexpr std::size_t kMostSaid = 16 << 10;

// Runs this very zvlab with `args`, its output and errors read together.
int run_zvlab(const std::vector<std::string>& args, std::string& said) {
    char* self = realpath("/proc/self/exe", nullptr);
    std::vector<std::string> argv = {self ? self : "zvlab"};
    free(self);
    argv.insert(argv.end(), args.begin(), args.end());
    lab::Fd read_end, write_end;
    if (!lab::make_pipe(read_end, write_end)) return said = "cannot make a pipe", 2;
    const auto pid = lab::spawn({.argv = argv, .out = write_end.get(), .err = write_end.get()});
    write_end = lab::Fd();
    if (!pid) return said = pid.why(), 2;
    char chunk[4096];
    for (ssize_t got; (got = read(read_end.get(), chunk, sizeof chunk)) > 0 || (got < 0 && errno == EINTR);)
        if (got > 0 && said.size() < kMostSaid) said.append(chunk, static_cast<std::size_t>(got));
    int status = 0;
    while (waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}

// <prefix>/share/zarvel/dashboard, beside <prefix>/bin/zvlab.
std::string assets_dir() {
    std::string libexec = lab::lab_program("");  // <prefix>/libexec/zarvel/
    libexec.erase(libexec.rfind("/libexec/"));
    return libexec + "/share/zarvel/dashboard";
}

// ADDRESS:PORT, the address of IPv6 in brackets.
bool read_listen(const std::string& text, std::string& address, int& port) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    address = text.substr(0, colon);
    if (address.front() == '[' && address.back() == ']') address = address.substr(1, address.size() - 2);
    port = whole_number(text.substr(colon + 1), 0, 65535);
    return !address.empty() && (port > 0 || text.substr(colon + 1) == "0");
}

}  // namespace

int dashboard(const Args& args) {
    std::string address = "127.0.0.1";
    int port = 0;
    if (!args.empty() && (args.size() != 2 || args[0] != "--listen" || !read_listen(args[1], address, port)))
        return usage("dashboard [--listen <address>:<port>]");
    if (!lab::lab_exists()) return fail("no lab at " + layout().dir() + " (create it with: zvlab create)");
    signal(SIGPIPE, SIG_IGN);  // a page that went away is seen at its write
    std::string why;
    const bool served =
        dashboard::serve({.address = address,
                          .port = port,
                          .assets = assets_dir(),
                          .zvlab = run_zvlab,
                          .listening =
                              [](const std::string& url) {
                                  std::cout << "dashboard of " << layout().dir() << " at " << url << "\n" << std::flush;
                              }},
                         why);
    return served ? 0 : fail(why);
}

}  // namespace zvlab

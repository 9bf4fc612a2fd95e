// The lab's dashboard, which `zvlab dashboard` runs in its place: a program
// of its own, so that zvlab's every other command loads no HTTP or TLS
// library. The page's buttons run zvlab's own commands, as a person at the
// command line would.
// Arguments: zvlab's path, the page's folder, the address and the port to
// listen on.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>

#include "dashboard.hpp"
#include "fd.hpp"
#include "layout.hpp"
#include "spawn.hpp"

namespace {

// The most of what a command says that the page is shown.
constexpr std::size_t kMostSaid = 16 << 10;

// Runs zvlab with `args`, its output and errors read together.
int run_zvlab(const std::string& zvlab, const std::vector<std::string>& args, std::string& said) {
    std::vector<std::string> argv = {zvlab};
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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "zvdashboard: run it as zvlab dashboard\n";
        return 1;
    }
    const std::string zvlab = argv[1];
    signal(SIGPIPE, SIG_IGN);  // a page that went away is seen at its write
    std::string why;
    const std::string lab_dir = lab::LabLayout::current().dir();
    const bool served = dashboard::serve(
        {.address = argv[3],
         .port = std::atoi(argv[4]),
         .assets = argv[2],
         .zvlab = [&](const std::vector<std::string>& args, std::string& said) { return run_zvlab(zvlab, args, said); },
         .listening =
             [&](const std::string& url) {
                 std::cout << "dashboard of " << lab_dir << " at " << url << "\n" << std::flush;
             }},
        why);
    if (served) return 0;
    std::cerr << "zvlab: " << why << "\n";
    return 2;
}

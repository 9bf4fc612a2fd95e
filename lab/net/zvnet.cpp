// zvnet: the lab's control host and the way into it.
//
//   zvnet host            (by the service) becomes the control host: for an
//                         ordinary user first a user namespace of the lab,
//                         whose root is the lab owner, then a network
//                         namespace with the management bridge; it says
//                         "ok" on descriptor 3 and lives until its standard
//                         input closes (the service going away).
//   zvnet enter <pid> [--net <fd>] -- <program> [<argument>...]
//                         runs a program as the control host <pid>: in its
//                         user namespace (when it has one of its own) and
//                         its network namespace, or in the network
//                         namespace open on <fd> (a router's, which the
//                         lab's user namespace holds the rights over).
//   zvnet listen <address> <port>...
//                         (run in a router's namespace) makes listening
//                         sockets there for the router's web interface,
//                         and sends them on descriptor 4.
//   zvnet move <a> <b> <delay-ms> <jitter-ms> <loss-ppm>
//                         (run in the control host) carries the frames of
//                         an impaired link between its interfaces <a> and
//                         <b>; says "ok" on descriptor 3 and lives until
//                         its standard input closes.
//
// Every address of the lab stays inside these namespaces: the management
// network is loopback space routed between namespaces, with no route out.
#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mover.hpp"
#include "network.hpp"
#include "spawn.hpp"

namespace {

constexpr int kReady = 3;

bool write_file(const std::string& path, const std::string& text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return written;
}

// Loopback space is routed off the loopback device in this namespace: the
// management network lives in it.
bool route_localnet() {
    return write_file("/proc/sys/net/ipv4/conf/all/route_localnet", "1") &&
           write_file("/proc/sys/net/ipv4/conf/default/route_localnet", "1");
}

// Runs `program` (ip -batch -, nft -f -) on `script` in this process's
// namespaces.
bool run_batch(const char* program, const char* option, const std::string& script) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        dup2(fds[0], 0);
        execl(program, program, option, "-", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[0]);
    const bool written = write(fds[1], script.data(), script.size()) == static_cast<ssize_t>(script.size());
    close(fds[1]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return written && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int host() {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (uid != 0) {
        // The lab's own user namespace: the routers' are made beneath it,
        // so its root may make and move their interfaces.
        if (unshare(CLONE_NEWUSER) != 0 || !write_file("/proc/self/setgroups", "deny") ||
            !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return lab::say_ready(kReady, std::string("cannot make the lab's user namespace: ") + std::strerror(errno)),
                   1;
    }
    if (unshare(CLONE_NEWNET) != 0)
        return lab::say_ready(kReady, std::string("cannot make the control host: ") + std::strerror(errno)), 1;
    if (!route_localnet() || !run_batch(lab::net::kIp, "-batch", lab::net::control_host_script()) ||
        !run_batch(lab::net::kNft, "-f", lab::net::control_host_rules()))
        return lab::say_ready(kReady, "cannot set up the management network"), 1;
    prctl(PR_SET_NAME, lab::net::kHostName, 0, 0, 0);
    lab::say_ready(kReady, "ok");
    for (char byte;;) {
        const ssize_t got = read(0, &byte, 1);
        if (got == 0 || (got < 0 && errno != EINTR)) return 0;
    }
}

bool same_namespace(const std::string& ours, const std::string& theirs) {
    struct stat a {
    }, b{};
    return stat(ours.c_str(), &a) == 0 && stat(theirs.c_str(), &b) == 0 && a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

int enter(int argc, char** argv) {
    const std::string pid = argv[2];
    int net = -1, first = 3;
    if (argc > 4 && std::strcmp(argv[3], "--net") == 0) net = std::atoi(argv[4]), first = 5;
    if (first >= argc || std::strcmp(argv[first], "--") != 0 || first + 1 >= argc) {
        std::fputs("usage: zvnet enter <pid> [--net <fd>] -- <program> [<argument>...]\n", stderr);
        return 125;
    }
    if (!lab::net::is_control_host(std::atoi(pid.c_str()))) {
        std::fprintf(stderr, "zvnet: %s is not the lab's control host\n", pid.c_str());
        return 125;
    }
    const std::string proc = "/proc/" + pid + "/ns/";
    const int user = open((proc + "user").c_str(), O_RDONLY | O_CLOEXEC);
    if (net < 0) net = open((proc + "net").c_str(), O_RDONLY | O_CLOEXEC);
    if (user < 0 || net < 0 ||
        (!same_namespace("/proc/self/ns/user", proc + "user") && setns(user, CLONE_NEWUSER) != 0) ||
        setns(net, CLONE_NEWNET) != 0) {
        std::fprintf(stderr, "zvnet: cannot enter the control host: %s\n", std::strerror(errno));
        return 125;
    }
    close(user);
    close(net);
    route_localnet();  // a router's namespace, the first time the lab enters it
    execvp(argv[first + 1], argv + first + 1);
    std::fprintf(stderr, "zvnet: cannot run %s: %s\n", argv[first + 1], std::strerror(errno));
    return 127;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "host") == 0) return host();
    if (argc >= 3 && std::strcmp(argv[1], "enter") == 0) return enter(argc, argv);
    if (argc >= 4 && std::strcmp(argv[1], "listen") == 0)
        return lab::net::make_listeners(argv[2], std::vector<std::string>(argv + 3, argv + argc));
    if (argc == 7 && std::strcmp(argv[1], "move") == 0)
        return lab::net::move_frames(argv[2], argv[3], {std::atoi(argv[4]), std::atoi(argv[5]), std::atoi(argv[6])},
                                     kReady);
    std::fputs("zvnet is run by the lab service and zvlab\n", stderr);
    return 125;
}

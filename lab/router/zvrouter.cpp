// zvrouter: one simulated router, as the lab service starts it. Builds the
// router's own host out of namespaces and becomes its init:
//   - user: root inside is an unprivileged id outside (the lab owner's
//     own, or in a lab of root one id of the router's own);
//   - mount: of the host only /usr and the /bin, /sbin and /lib* that lead
//     there, read-only; the router's own /etc and /var; a /tmp of bounded
//     size; a /dev of the harmless devices; its own /proc (setup.hpp);
//   - PID, network (its own loopback alone), UTS (its hostname), IPC and
//     cgroup.
// Then it runs each command the service hands it with sh -c, answers its
// caller itself (serve.hpp), and reaps the jobs they leave behind. It ends
// when the service closes the channel, and every process of the router
// with it.
//
// The router's processes together are bounded by its cgroup where the lab
// can have one (cgroup.hpp), and one by one by their limits; its files by
// its disk in a lab of root (disk.hpp), else by their count
// (root_bound.hpp); its inotify instances in its user namespace.
//
// Usage (by the service only): zvrouter <id> <root> <programs> <uid>
//   <tmp MiB> <max processes> <MiB each process> <MiB in all> <root MiB>,
//   the channel on descriptor 3 and, in a lab of an ordinary user, the
//   lab's user namespace on 4.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "cgroup.hpp"
#include "channel.hpp"
#include "disk.hpp"
#include "root_bound.hpp"
#include "serve.hpp"
#include "setup.hpp"
#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

namespace {

namespace channel = lab::channel;

using lab::router::check;
using lab::router::exit_status;
using lab::router::Failure;
using lab::router::Options;

constexpr int kChannel = 3;
// The lab's user namespace, when the service gives one: the router's own
// are made beneath it, so that the lab may make its interfaces.
constexpr int kLabUser = 4;

// Writes a small file whole (a map of ids); false with the reason.
bool write_file(const std::string& path, const std::string& text, int dir, std::string& why) {
    const int fd = openat(dir, path.c_str(), O_WRONLY | O_CLOEXEC);
    const bool written = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (!written) why = "cannot write " + path + ": " + std::strerror(errno);
    if (fd >= 0) close(fd);
    return written;
}

void write_file(const std::string& path, const std::string& text) {
    std::string why;
    if (!write_file(path, text, AT_FDCWD, why)) throw Failure{why};
}

void bring_up_loopback() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    check(fd >= 0, "cannot open a socket");
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP), true) &&
                    ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    close(fd);
    check(up, "cannot bring up the loopback");
}

void limit(int resource, rlim_t value, const char* what) {
    const rlimit bound{value, value};
    check(setrlimit(resource, &bound) == 0, std::string("cannot limit ") + what);
}

// The service's log and its /dev/null stay outside: the init's own
// standard descriptors are the router's /dev/null.
void release_standard_descriptors() {
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    check(null >= 0, "cannot open /dev/null");
    for (int fd = 0; fd <= 2; ++fd) check(dup2(null, fd) == fd, "cannot leave the service's descriptors");
    close(null);
}

void await(int fd) {
    char byte;
    while (read(fd, &byte, 1) < 0 && errno == EINTR) {
    }
}

void wake(int fd) {
    const char byte = 1;
    while (write(fd, &byte, 1) < 0 && errno == EINTR) {
    }
}

// What the router's processes may hold together of the kernel's counts
// per user: its user namespace counts them for the router alone, below
// those of its owner (the router's id in a lab of root, else the lab
// owner), so that no router uses up what the others and the lab need.
constexpr std::pair<const char*, const char*> kCounts[] = {{"max_inotify_instances", "64"},
                                                           {"max_inotify_watches", "8192"},
                                                           {"max_fanotify_groups", "64"},
                                                           {"max_fanotify_marks", "8192"}};

// Sets them in the router's namespace, then gives up CAP_SYS_RESOURCE,
// which alone may change them there: root inside keeps them as set.
void bound_counts() {
    for (const auto& [name, value] : kCounts) {
        std::string why;
        if (!write_file(std::string("/proc/sys/user/") + name, value, AT_FDCWD, why) && errno != ENOENT)
            throw Failure{why};
    }
    check(prctl(PR_CAPBSET_DROP, CAP_SYS_RESOURCE, 0, 0, 0) == 0, "cannot give up CAP_SYS_RESOURCE");
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3]{};
    check(syscall(SYS_capget, &header, caps) == 0, "cannot read the init's capabilities");
    __user_cap_data_struct& set = caps[CAP_SYS_RESOURCE / 32];
    const unsigned kept = ~(1U << (CAP_SYS_RESOURCE % 32));
    set.effective &= kept;
    set.permitted &= kept;
    set.inheritable &= kept;
    check(syscall(SYS_capset, &header, caps) == 0, "cannot give up CAP_SYS_RESOURCE");
}

// The init, in the new PID namespace: builds the router, waits for the
// host to map its ids, becomes root of the router and serves.
[[noreturn]] void become_init(const Options& options, bool as_root, bool of_root, int to_host, int to_init) {
    try {
        lab::router::build_root(options, as_root);
        // In a lab of root the router's user namespace is its own id's, so
        // that the kernel charges what its processes hold of the counts per
        // user (inotify's among them) to that id, not to root. Dumpable
        // again, as the change of ids left it, to write its /proc files.
        if (of_root)
            check(setgroups(0, nullptr) == 0 && setresgid(options.uid, options.uid, options.uid) == 0 &&
                      setresuid(options.uid, options.uid, options.uid) == 0 && prctl(PR_SET_DUMPABLE, 1) == 0,
                  "cannot take the router's id");
        // The router's processes hold no right over the mounts made above.
        check(unshare(CLONE_NEWUSER) == 0, "cannot make the router's user namespace");
        wake(to_host);
        await(to_init);
        close(to_host);
        close(to_init);
        // A router out of memory ends whole, as a real one reboots, and
        // what it holds in /tmp and memory files with it: the kernel's first
        // choice is its init (each shell goes back to 0). Set as the init's
        // ids still are those of its start, which may write its /proc files,
        // and with no privilege over the host, which would forbid the shells
        // to go back below it.
        // The init keeps it open, to lend each shell 0 as it starts (serve.cpp).
        const int oom = open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
        check(oom >= 0 && write(oom, "1000", 4) == 4, "cannot make the init the first to end");
        check(setresgid(0, 0, 0) == 0 && setresuid(0, 0, 0) == 0, "cannot become root in the router");
        setgroups(0, nullptr);  // refused where groups are denied, which is as good
        // Root inside may neither trace the init nor take its descriptors
        // (the service's channel): it was started outside.
        check(prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0, "cannot make the init undumpable");
        release_standard_descriptors();
        // Its cgroup, if it has one, is the root of the cgroups it sees.
        check(unshare(CLONE_NEWNET | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWCGROUP) == 0,
              "cannot make the router's namespaces");
        const std::string hostname = "router" + std::to_string(options.router);
        check(sethostname(hostname.c_str(), hostname.size()) == 0, "cannot name the router");
        bring_up_loopback();
        limit(RLIMIT_NPROC, static_cast<rlim_t>(options.max_processes), "the router's processes");
        // No one file bigger than its whole root may be (a memfd's too).
        limit(RLIMIT_FSIZE, static_cast<rlim_t>(options.root_mib) << 20, "the router's files");
        bound_counts();
        prctl(PR_SET_NAME, "zvinit", 0, 0, 0);
        lab::router::serve(options, kChannel, oom);
    } catch (const Failure& failure) {
        channel::send(kChannel, {channel::failed, 0, 0}, failure.what);
        _exit(1);
    }
}

// One name for the router's cgroup in every hierarchy: its id and its
// root's inode, which no other lab's router shares.
std::string cgroup_name(const Options& options) {
    struct stat root {};
    stat(options.root.c_str(), &root);
    return "zarvel-router" + std::to_string(options.router) + "-" + std::to_string(root.st_dev) + "-" +
           std::to_string(root.st_ino);
}

// Waits for the init to end, counting the router's files again whenever
// they may have grown, and ends a router that grew past its bound. What
// ended the router, when the service did not.
std::string watch_init(const Options& options, pid_t init, lab::router::RootBound* files,
                       const lab::router::Cgroup& cgroup, int& status) {
    const std::string no_memory = "its processes needed more memory than router_total_memory (" +
                                  std::to_string(options.total_memory_mib) + " MiB)";
    const int exited = static_cast<int>(syscall(SYS_pidfd_open, init, 0));
    std::string why;
    while (exited >= 0) {
        pollfd fds[2] = {{exited, POLLIN, 0}, {why.empty() && files ? files->changes() : -1, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
        if (fds[0].revents) break;
        if (fds[1].revents && !(why = files->count(init)).empty()) kill(init, SIGKILL);
    }
    if (exited >= 0) close(exited);
    while (waitpid(init, &status, 0) < 0 && errno == EINTR) {
    }
    // The kernel ends the init first when the router's memory runs out (see
    // become_init), and the router with it.
    if (why.empty() && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL && cgroup.oom_kills() > 0) why = no_memory;
    return why;
}

// Maps the init's ids and puts it in its cgroup, before it runs anything
// of the router's. Root in the router is, outside, the lab owner's own id
// (root of the namespace this process made), or in a lab of root the
// router's own.
void admit(const Options& options, bool as_root, pid_t init, int host_proc, const lab::router::Cgroup& cgroup) {
    const std::string outside = std::to_string(as_root ? options.uid : 0), pid = std::to_string(init);
    std::string why;
    const bool mapped = write_file(pid + "/uid_map", "0 " + outside + " 1", host_proc, why) &&
                        write_file(pid + "/gid_map", "0 " + outside + " 1", host_proc, why);
    if (mapped && (cgroup.none() || cgroup.enter(init, why))) return;
    kill(init, SIGKILL);
    waitpid(init, nullptr, 0);
    throw Failure{why};
}

int run(const Options& options) {
    if (fcntl(kLabUser, F_GETFD) >= 0) {
        check(setns(kLabUser, CLONE_NEWUSER) == 0, "cannot enter the lab's user namespace");
        close(kLabUser);
    }
    const bool as_root = geteuid() == 0;
    const unsigned owner = geteuid(), owner_group = getegid();
    // Its files on a disk of their own where the lab may mount one, else
    // counted, before the router starts and as they change.
    const long long root_bytes = static_cast<long long>(options.root_mib) << 20;
    std::optional<lab::router::RootBound> files;
    const bool of_root = lab::host_root();
    if (of_root) {
        if (const std::string why = lab::mount_router_disk(options.root, root_bytes); !why.empty()) throw Failure{why};
    } else if (const std::string over = files.emplace(options.root, root_bytes).count(); !over.empty()) {
        throw Failure{over};
    }
    // Made while this process is still the lab owner itself.
    std::string no_cgroup;
    lab::router::Cgroup cgroup(cgroup_name(options), {options.total_memory_mib, options.max_processes}, no_cgroup);
    if (cgroup.none() && as_root)
        std::fprintf(stderr, "zvrouter: router %d has no cgroup (%s): its processes are bounded one by one\n",
                     options.router, no_cgroup.c_str());
    if (!as_root) {
        // An ordinary user's namespace first, to be root in for the mounts.
        check(unshare(CLONE_NEWUSER) == 0, "cannot make a user namespace");
        write_file("/proc/self/setgroups", "deny");
        write_file("/proc/self/uid_map", "0 " + std::to_string(owner) + " 1");
        write_file("/proc/self/gid_map", "0 " + std::to_string(owner_group) + " 1");
    }
    const int host_proc = open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC);
    check(host_proc >= 0, "cannot open /proc");

    int to_init[2], to_host[2];
    check(pipe2(to_init, O_CLOEXEC) == 0 && pipe2(to_host, O_CLOEXEC) == 0, "cannot make a pipe");
#ifdef __SANITIZE_ADDRESS__
    // The leak check at exit starts a thread, which from here on would be
    // born in the router's PID namespace and fail once the init is gone:
    // built with the sanitizers, this process is checked now instead.
    __lsan_do_leak_check();
#endif
    check(unshare(CLONE_NEWPID) == 0, "cannot make a PID namespace");
    const pid_t init = fork();
    check(init >= 0, "cannot start the router's init");
    if (init == 0) {
        // Nothing of the host stays with the init: it never execs, so what
        // it holds now, every process of the router would hold from it.
        close(host_proc);
        cgroup.leave_in_child();
        if (files) files->leave_in_child();
        close(to_host[0]);
        close(to_init[1]);
        become_init(options, as_root, of_root, to_host[1], to_init[0]);
    }
    close(to_host[1]);
    close(to_init[0]);
    await(to_host[0]);
    admit(options, as_root, init, host_proc, cgroup);
    wake(to_init[1]);
    close(to_init[1]);
    close(to_host[0]);
    close(host_proc);
    int status = 0;
    // The init speaks for the router; this process only says why it ended
    // the router, or the kernel did.
    if (const std::string ended = watch_init(options, init, files ? &*files : nullptr, cgroup, status); !ended.empty())
        channel::send(kChannel, {channel::failed, 0, 0}, ended);
    return exit_status(status);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 10) {
        std::fputs("zvrouter is started by the lab service\n", stderr);
        return 2;
    }
    close_range(kLabUser + 1, ~0U, 0);
    umask(022);  // what it builds is the router's to read; its files stay in the lab owner's 0700 routers/
    const Options options{std::atoi(argv[1]),
                          argv[2],
                          argv[3],
                          static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10)),
                          std::atol(argv[5]),
                          std::atol(argv[6]),
                          std::atol(argv[7]),
                          std::atol(argv[8]),
                          std::atol(argv[9])};
    try {
        return run(options);
    } catch (const Failure& failure) {
        channel::send(kChannel, {channel::failed, 0, 0}, failure.what);
        return 1;
    }
}

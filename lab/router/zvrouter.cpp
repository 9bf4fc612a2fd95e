// zvrouter: one simulated router, as the lab service starts it. Builds the
// router's own host out of namespaces and becomes its init:
//   - user: root inside is an unprivileged id outside (the lab owner's
//     own, or in a lab of root one id of the router's own);
//   - mount: of the host only /usr and the /bin, /sbin and /lib* that lead
//     there, read-only; the router's own /etc and /var; a /tmp of bounded
//     size; a /dev of the harmless devices; its own /proc;
//   - PID, network (its own loopback alone), UTS (its hostname) and IPC.
// Then it runs each command the service sends with /bin/sh -c, reports each
// shell's exit, and reaps the jobs they leave behind. It ends when the
// service closes the channel, and every process of the router with it.
//
// Usage (by the service only): zvrouter <id> <root> <programs> <uid>
//   <tmp MiB> <max processes> <max memory MiB>, the channel on descriptor 3.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "channel.hpp"

namespace {

namespace channel = lab::channel;

constexpr int kChannel = 3;
// Where the router's own programs stand, first on its PATH.
constexpr char kProgramsMount[] = "/run/zarvel/bin";
constexpr char kPath[] = "PATH=/run/zarvel/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
// The staging point of the new root, in this process's own mount namespace.
constexpr char kStage[] = "/tmp";

struct Failure {
    std::string what;
};

[[noreturn]] void fail(const std::string& what) { throw Failure{what + ": " + std::strerror(errno)}; }

void check(bool ok, const std::string& what) {
    if (!ok) fail(what);
}

void write_file(const std::string& path, const std::string& text, int dir = AT_FDCWD) {
    const int fd = openat(dir, path.c_str(), O_WRONLY | O_CLOEXEC);
    check(fd >= 0, "cannot open " + path);
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const int error = errno;
    close(fd);
    errno = error;
    check(written, "cannot write " + path);
}

std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The mount flags a bind keeps from where it stands: in a user namespace,
// a remount may not drop them.
unsigned long kept_flags(const std::string& path) {
    struct statvfs info {};
    if (statvfs(path.c_str(), &info) != 0) return 0;
    unsigned long flags = 0;
    if (info.f_flag & ST_NOSUID) flags |= MS_NOSUID;
    if (info.f_flag & ST_NODEV) flags |= MS_NODEV;
    if (info.f_flag & ST_NOEXEC) flags |= MS_NOEXEC;
    if (info.f_flag & ST_NOATIME) flags |= MS_NOATIME;
    if (info.f_flag & ST_NODIRATIME) flags |= MS_NODIRATIME;
    if (info.f_flag & ST_RELATIME) flags |= MS_RELATIME;
    if (info.f_flag & ST_RDONLY) flags |= MS_RDONLY;
    return flags;
}

void bind(const std::string& source, const std::string& target, bool read_only) {
    check(mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0,
          "cannot mount " + source + " at " + target);
    const unsigned long flags = kept_flags(target) | MS_NOSUID | MS_NODEV | (read_only ? MS_RDONLY : 0);
    check(mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | flags, nullptr) == 0,
          "cannot make " + target + (read_only ? " read-only" : " safe"));
}

void make_dir(const std::string& path) {
    check(mkdir(path.c_str(), 0755) == 0 || errno == EEXIST, "cannot make " + path);
}

// The host's system directories: /usr read-only, and /bin, /sbin and /lib*
// as the host has them, links where it has links.
void add_system(const std::string& stage) {
    make_dir(stage + "/usr");
    bind("/usr", stage + "/usr", true);
    for (const char* name : {"bin", "sbin", "lib", "lib64", "lib32", "libx32"}) {
        const std::string host = std::string("/") + name, inside = stage + "/" + name;
        struct stat info {};
        if (lstat(host.c_str(), &info) != 0) continue;
        if (S_ISLNK(info.st_mode)) {
            char target[4096];
            const ssize_t size = readlink(host.c_str(), target, sizeof target - 1);
            check(size > 0, "cannot read " + host);
            target[size] = '\0';
            check(symlink(target, inside.c_str()) == 0, "cannot link " + inside);
        } else if (S_ISDIR(info.st_mode)) {
            make_dir(inside);
            bind(host, inside, true);
        }
    }
}

// A /dev of the devices every program may use, and nothing else.
void add_devices(const std::string& stage) {
    const std::string dev = stage + "/dev";
    make_dir(dev);
    check(mount("tmpfs", dev.c_str(), "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755,size=64k") == 0,
          "cannot mount " + dev);
    for (const char* name : {"null", "zero", "full", "random", "urandom", "tty"}) {
        const std::string node = dev + "/" + name;
        const int fd = open(node.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        check(fd >= 0, "cannot make " + node);
        close(fd);
        check(mount((std::string("/dev/") + name).c_str(), node.c_str(), nullptr, MS_BIND, nullptr) == 0,
              "cannot mount /dev/" + std::string(name));
    }
    for (const auto& [name, target] : {std::pair{"fd", "/proc/self/fd"}, std::pair{"stdin", "/proc/self/fd/0"},
                                       std::pair{"stdout", "/proc/self/fd/1"}, std::pair{"stderr", "/proc/self/fd/2"}})
        check(symlink(target, (dev + "/" + name).c_str()) == 0, "cannot link /dev/" + std::string(name));
}

struct Options {
    int router;
    std::string root, programs;
    unsigned uid;
    long tmp_mib, max_processes, max_memory_mib;
};

// The router's file system, made in a mount namespace of this process's
// own, then made its root.
void build_root(const Options& options, bool as_root) {
    check(unshare(CLONE_NEWNS) == 0, "cannot make a mount namespace");
    check(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "cannot make the mounts private");
    // Held before the stage may hide them (a lab below /tmp).
    const int etc = open((options.root + "/etc").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int var = open((options.root + "/var").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int programs = open(options.programs.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    check(etc >= 0 && var >= 0, "cannot open the router's root " + options.root);
    check(programs >= 0, "cannot open the router programs at " + options.programs);

    const std::string stage = kStage;
    check(mount("tmpfs", kStage, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=1m") == 0, "cannot mount the root");
    add_system(stage);
    for (const char* dir : {"/etc", "/var", "/tmp", "/proc", "/run", "/run/zarvel", kProgramsMount, "/.old"})
        make_dir(stage + dir);
    bind(fd_path(etc), stage + "/etc", false);
    bind(fd_path(var), stage + "/var", false);
    bind(fd_path(programs), stage + kProgramsMount, true);
    close(etc);
    close(var);
    close(programs);
    // A fresh /tmp with every start, of bounded size; root inside owns it.
    const unsigned owner = as_root ? options.uid : 0;
    const std::string tmp_options = "mode=1777,size=" + std::to_string(options.tmp_mib) +
                                    "m,uid=" + std::to_string(owner) + ",gid=" + std::to_string(owner);
    check(mount("tmpfs", (stage + "/tmp").c_str(), "tmpfs", MS_NOSUID | MS_NODEV, tmp_options.c_str()) == 0,
          "cannot mount /tmp");
    add_devices(stage);
    // The router's own processes, from its PID namespace, which this init
    // leads; mounted while the host's /proc is still in sight, as the
    // kernel asks of a user namespace.
    check(mount("proc", (stage + "/proc").c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0,
          "cannot mount /proc");

    check(syscall(SYS_pivot_root, kStage, (stage + "/.old").c_str()) == 0, "cannot change the root");
    check(chdir("/") == 0, "cannot enter the root");
    check(umount2("/.old", MNT_DETACH) == 0, "cannot leave the host's root");
    rmdir("/.old");
    check(mount(nullptr, "/", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) == 0,
          "cannot make the root read-only");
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

// The shell of one request: a session of its own, so that ending the
// request ends what it started; standard input /dev/null and the output
// pipe on standard output and standard error, or for an interactive shell
// its pseudo-terminal on all three and as its controlling terminal (for
// job control and Ctrl-C); a clean environment.
[[noreturn]] void exec_shell(const Options& options, const std::string& text, const channel::Descriptors& fds,
                             bool interactive) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    setsid();
    const int null = open("/dev/null", O_RDONLY);
    const int input = interactive ? fds.fd[0] : null;
    if (null < 0 || dup2(input, 0) < 0 || dup2(fds.fd[0], 1) < 0 || dup2(fds.fd[0], 2) < 0) _exit(126);
    if (interactive && ioctl(0, TIOCSCTTY, 0) != 0) _exit(126);
    close_range(3, ~0U, 0);
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    umask(022);
    if (chdir("/") != 0) _exit(126);
    std::string router = "ZV_ROUTER=" + std::to_string(options.router),
                prompt = "PS1=router" + router.substr(10) + "# ", term = "TERM=" + text;
    char* envp[] = {const_cast<char*>(kPath),
                    router.data(),
                    const_cast<char*>("HOME=/"),
                    const_cast<char*>("LC_ALL=C"),
                    interactive ? prompt.data() : nullptr,
                    interactive ? term.data() : nullptr,
                    nullptr};
    char* command[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(text.c_str()), nullptr};
    char* shell[] = {const_cast<char*>("sh"), const_cast<char*>("-i"), nullptr};
    // Last before the shell: nothing of this program allocates under the limit.
    const rlimit memory{static_cast<rlim_t>(options.max_memory_mib) << 20, static_cast<rlim_t>(options.max_memory_mib)
                                                                               << 20};
    setrlimit(RLIMIT_AS, &memory);
    execve("/bin/sh", interactive ? shell : command, envp);
    _exit(127);
}

// The service's log and its /dev/null stay outside: the init's own
// standard descriptors are the router's /dev/null.
void release_standard_descriptors() {
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    check(null >= 0, "cannot open /dev/null");
    for (int fd = 0; fd <= 2; ++fd) check(dup2(null, fd) == fd, "cannot leave the service's descriptors");
    close(null);
}

int exit_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// The router's init: runs what the service sends, until it closes the channel.
[[noreturn]] void serve(const Options& options) {
    sigset_t children;
    sigemptyset(&children);
    sigaddset(&children, SIGCHLD);
    sigprocmask(SIG_BLOCK, &children, nullptr);
    const int reaped = signalfd(-1, &children, SFD_CLOEXEC | SFD_NONBLOCK);
    if (reaped < 0) _exit(1);
    // Each request's shell, and where its exit status goes: straight to the
    // request waiting in the service.
    struct Shell {
        std::uint64_t id;
        int done;
    };
    std::map<pid_t, Shell> shells;
    channel::send(kChannel, {channel::ready, 0, 0});
    for (;;) {
        pollfd fds[2] = {{kChannel, POLLIN, 0}, {reaped, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            _exit(1);
        }
        if (fds[1].revents) {
            signalfd_siginfo info;
            while (read(reaped, &info, sizeof info) > 0) {
            }
            int status = 0;
            for (pid_t pid; (pid = waitpid(-1, &status, WNOHANG)) > 0;) {
                const auto shell = shells.find(pid);
                if (shell == shells.end()) continue;  // a job a request left behind
                const int code = exit_status(status);
                (void)!write(shell->second.done, &code, sizeof code);
                close(shell->second.done);
                shells.erase(shell);
            }
        }
        if (!fds[0].revents) continue;
        channel::Header header{};
        std::string text;
        channel::Descriptors passed;
        if (channel::receive(kChannel, header, text, passed) <= 0) _exit(0);  // the service is gone: so is the router
        const bool interactive = header.type == channel::shell && passed.count == 2;
        if ((header.type == channel::run && passed.count == 2) || interactive) {
            const pid_t pid = fork();
            if (pid == 0) exec_shell(options, text, passed, interactive);
            if (pid < 0) {
                channel::send(kChannel, {channel::exited, header.id, -1});
            } else {
                shells[pid] = {header.id, passed.fd[--passed.count]};  // kept until the shell exits
            }
        } else if (header.type == channel::end) {
            for (const auto& [pid, shell] : shells)
                if (shell.id == header.id) kill(-pid, SIGKILL), kill(pid, SIGKILL);
        }
        passed.close_all();
    }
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

int run(const Options& options) {
    const bool as_root = geteuid() == 0;
    const unsigned owner = geteuid(), owner_group = getegid();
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
    check(unshare(CLONE_NEWPID) == 0, "cannot make a PID namespace");
    const pid_t init = fork();
    check(init >= 0, "cannot start the router's init");
    if (init == 0) {
        // Nothing of the host stays with the init: it never execs, so what
        // it holds now, every process of the router would hold from it.
        close(host_proc);
        close(to_host[0]);
        close(to_init[1]);
        try {
            build_root(options, as_root);
            // The router's processes hold no right over the mounts made above.
            check(unshare(CLONE_NEWUSER) == 0, "cannot make the router's user namespace");
            wake(to_host[1]);
            await(to_init[0]);
            close(to_host[1]);
            close(to_init[0]);
            check(setresgid(0, 0, 0) == 0 && setresuid(0, 0, 0) == 0, "cannot become root in the router");
            setgroups(0, nullptr);  // refused where groups are denied, which is as good
            // Root inside may neither trace the init nor take its
            // descriptors (the service's channel): it was started outside.
            check(prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0, "cannot make the init undumpable");
            release_standard_descriptors();
            check(unshare(CLONE_NEWNET | CLONE_NEWUTS | CLONE_NEWIPC) == 0, "cannot make the router's namespaces");
            const std::string hostname = "router" + std::to_string(options.router);
            check(sethostname(hostname.c_str(), hostname.size()) == 0, "cannot name the router");
            bring_up_loopback();
            limit(RLIMIT_NPROC, static_cast<rlim_t>(options.max_processes), "the router's processes");
            prctl(PR_SET_NAME, "zvinit", 0, 0, 0);
            serve(options);
        } catch (const Failure& failure) {
            channel::send(kChannel, {channel::failed, 0, 0}, failure.what);
            _exit(1);
        }
    }
    close(kChannel);  // the init alone speaks for the router
    close(to_host[1]);
    close(to_init[0]);
    await(to_host[0]);
    // Root in the router is, outside, the lab owner's own id (which is root
    // of the namespace made above), or in a lab of root the router's own.
    const std::string outside = std::to_string(as_root ? options.uid : 0);
    const std::string pid = std::to_string(init);
    write_file(pid + "/uid_map", "0 " + outside + " 1", host_proc);
    write_file(pid + "/gid_map", "0 " + outside + " 1", host_proc);
    wake(to_init[1]);
    int status = 0;
    while (waitpid(init, &status, 0) < 0 && errno == EINTR) {
    }
    return exit_status(status);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 8) {
        std::fputs("zvrouter is started by the lab service\n", stderr);
        return 2;
    }
    close_range(kChannel + 1, ~0U, 0);
    umask(022);  // what it builds is the router's to read; its files stay in the lab owner's 0700 routers/
    const Options options{std::atoi(argv[1]),
                          argv[2],
                          argv[3],
                          static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10)),
                          std::atol(argv[5]),
                          std::atol(argv[6]),
                          std::atol(argv[7])};
    try {
        return run(options);
    } catch (const Failure& failure) {
        channel::send(kChannel, {channel::failed, 0, 0}, failure.what);
        return 1;
    }
}

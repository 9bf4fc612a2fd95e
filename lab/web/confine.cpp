#include "confine.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <malloc.h>
#include <poll.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "uid_range.hpp"

namespace web {
namespace {

// The allocator's arenas, at most: as many as it would make for 4 processors.
constexpr int kArenas = 8 * 4;

lab::Failure failed(const std::string& what) { return lab::Failure{what + ": " + std::strerror(errno)}; }

bool write_file(const std::string& path, const std::string& text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    const bool written = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) close(fd);
    return written;
}

// An empty tmpfs, read-only, for a root: nothing of the host's files stays
// in sight.
lab::Status empty_root() {
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return failed("cannot make the mounts private");
    const unsigned long flags = MS_NOSUID | MS_NODEV | MS_NOEXEC;
    if (mount("tmpfs", "/tmp", "tmpfs", flags, "mode=0755,size=16k") != 0) return failed("cannot mount an empty root");
    if (mkdir("/tmp/.old", 0700) != 0 || syscall(SYS_pivot_root, "/tmp", "/tmp/.old") != 0 || chdir("/") != 0)
        return failed("cannot change the root");
    if (umount2("/.old", MNT_DETACH) != 0 || rmdir("/.old") != 0) return failed("cannot leave the host's root");
    if (mount(nullptr, "/", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | flags, nullptr) != 0)
        return failed("cannot make the root read-only");
    return {};
}

lab::Status drop_capabilities() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capset, &header, none) != 0) return failed("cannot drop the capabilities");
    if (prctl(PR_SET_DUMPABLE, 0) != 0 || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return failed("cannot give up privileges");
    return {};
}

// What serving takes: connections accepted and served, the monitor's
// messages with their descriptors, uploads written and flushed, memory,
// threads, locks, time and randomness (TLS).
constexpr int kAllowed[] = {
    SCMP_SYS(accept),
    SCMP_SYS(accept4),
    SCMP_SYS(read),
    SCMP_SYS(readv),
    SCMP_SYS(write),
    SCMP_SYS(writev),
    SCMP_SYS(recvfrom),
    SCMP_SYS(recvmsg),
    SCMP_SYS(sendto),
    SCMP_SYS(sendmsg),
    SCMP_SYS(poll),
    SCMP_SYS(ppoll),
    SCMP_SYS(select),
    SCMP_SYS(pselect6),
    SCMP_SYS(shutdown),
    SCMP_SYS(close),
    SCMP_SYS(fcntl),
    SCMP_SYS(eventfd2),
    SCMP_SYS(setsockopt),
    SCMP_SYS(getsockopt),
    SCMP_SYS(getsockname),
    SCMP_SYS(getpeername),
    SCMP_SYS(fsync),
    SCMP_SYS(fdatasync),
    SCMP_SYS(lseek),
    SCMP_SYS(fstat),
    SCMP_SYS(newfstatat),
    SCMP_SYS(brk),
    SCMP_SYS(mmap),
    SCMP_SYS(munmap),
    SCMP_SYS(mprotect),
    SCMP_SYS(mremap),
    SCMP_SYS(madvise),
    SCMP_SYS(futex),
    SCMP_SYS(set_robust_list),
    SCMP_SYS(rseq),
    SCMP_SYS(sched_yield),
    SCMP_SYS(sched_getaffinity),
    SCMP_SYS(rt_sigprocmask),
    SCMP_SYS(rt_sigaction),
    SCMP_SYS(rt_sigreturn),
    SCMP_SYS(sigaltstack),
    SCMP_SYS(getpid),
    SCMP_SYS(gettid),
    SCMP_SYS(tgkill),
    SCMP_SYS(clock_gettime),
    SCMP_SYS(clock_nanosleep),
    SCMP_SYS(nanosleep),
    SCMP_SYS(gettimeofday),
    SCMP_SYS(getrandom),
    SCMP_SYS(restart_syscall),
    SCMP_SYS(exit),
    SCMP_SYS(exit_group),
};

// Built with the sanitizers, their runtime probes memory through a pipe.
#ifdef __SANITIZE_ADDRESS__
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

lab::Status filter_calls() {
    const scmp_filter_ctx filter = seccomp_init(SCMP_ACT_KILL_PROCESS);
    if (!filter) return lab::Failure{"cannot make a system-call filter"};
    int made = 0;
    for (const int call : kAllowed) made = made ? made : seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0);
    for (const int call : {SCMP_SYS(pipe2), SCMP_SYS(pipe)})
        if (kSanitized && !made) made = seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0);
    // Threads only: a clone without CLONE_THREAD would be a process. The
    // library tries clone3, whose flags a filter cannot see, and falls back.
    if (!made)
        made = seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(clone), 1,
                                SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD));
    if (!made) made = seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
    if (!made) made = seccomp_load(filter);
    seccomp_release(filter);
    if (made) return lab::Failure{std::string("cannot filter the system calls: ") + std::strerror(-made)};
    return {};
}

}  // namespace

lab::Result<pid_t> start_apart(int router, const std::function<int()>& serve) {
    int go[2];
    if (pipe2(go, O_CLOEXEC) != 0) return failed("cannot make a pipe");
    const uid_t owner = geteuid();
    const gid_t group = getegid();
    constexpr long kFlags = CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWIPC | CLONE_NEWUTS |
                            CLONE_NEWCGROUP | SIGCHLD;
    // As fork, with the new namespaces its own from the start.
    const pid_t pid = static_cast<pid_t>(syscall(SYS_clone, kFlags, nullptr, nullptr, nullptr, nullptr));
    if (pid < 0) {
        const lab::Failure why = failed("cannot make the web interface's namespaces");
        close(go[0]), close(go[1]);
        return why;
    }
    if (pid == 0) {
        close(go[1]);
        signal(SIGTERM, SIG_DFL);
        // The ids are mapped once this comes; nothing comes if the parent went.
        char mapped = 0;
        while (read(go[0], &mapped, 1) < 0 && errno == EINTR) {
        }
        // Root of its own namespace, which is the mapped id outside. The
        // change of ids clears a parent-death signal, so it is set after,
        // and the parent's end of the pipe, held for as long as it lives,
        // tells whether it went before.
        if (mapped != 1) _exit(1);
        if (setresgid(0, 0, 0) != 0 || setresuid(0, 0, 0) != 0) {
            std::fprintf(stderr, "zvweb: cannot take the ids mapped for its HTTP half: %s\n", std::strerror(errno));
            _exit(1);
        }
        setgroups(0, nullptr);  // refused where groups are denied, which is as good
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        pollfd parent{go[0], POLLIN, 0};
        if (poll(&parent, 1, 0) != 0) _exit(1);
        close(go[0]);
        _exit(serve());
    }
    close(go[0]);
    // In a lab of root, the router's own id; else the owner's, the one an
    // ordinary user may map.
    const std::string proc = "/proc/" + std::to_string(pid) + "/";
    const std::string uid = std::to_string(owner == 0 ? lab::router_uid(router) : owner);
    const std::string gid = owner == 0 ? uid : std::to_string(group);
    const bool mapped = (owner == 0 || write_file(proc + "setgroups", "deny")) &&
                        write_file(proc + "uid_map", "0 " + uid + " 1") &&
                        write_file(proc + "gid_map", "0 " + gid + " 1");
    const lab::Failure why = failed("cannot map the ids of the web interface's namespace");
    const char go_on = 1;
    if (mapped && write(go[1], &go_on, 1) == 1) return pid;  // go[1] held until this process ends
    close(go[1]);
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return why;
}

lab::Status confine() {
    // Said now, the number of the allocator's arenas: left to itself, it
    // would count the processors from a file under the filter.
    mallopt(M_ARENA_MAX, kArenas);
    if (lab::Status root = empty_root(); !root) return root;
    if (lab::Status dropped = drop_capabilities(); !dropped) return dropped;
    return filter_calls();
}

}  // namespace web

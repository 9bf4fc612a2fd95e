#include "sandbox.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "store.hpp"

namespace lab {
namespace {

// Where the router's own programs stand inside the sandbox, ahead of the
// host's on the PATH.
constexpr char kProgramsMount[] = "/run/zarvel/bin";
constexpr char kPath[] = "/run/zarvel/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
// Output a background job keeps writing after its shell ended is read for
// at most this long a stretch before the request returns.
constexpr std::size_t kDrainBound = 1 << 20;

// The router programs are installed beside the library that runs them:
// <prefix>/lib/libzv_cspipe.so and <prefix>/libexec/zarvel/router.
std::string programs_dir() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&run_on_router), &info) == 0 || !info.dli_fname) return "";
    char* real = realpath(info.dli_fname, nullptr);
    if (!real) return "";
    std::string path = real;
    free(real);
    for (int up = 0; up < 2; ++up) path.erase(path.rfind('/'));
    return path + "/libexec/zarvel/router";
}

struct Descriptor {
    int fd = -1;
    void reset() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    ~Descriptor() { reset(); }
};

struct Pipe {
    Descriptor read, write;
    bool make() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        read.fd = fds[0];
        write.fd = fds[1];
        return true;
    }
};

enum class Read { data, later, end };

// One read: what it got is kept up to `limit`, and counted in `seen` all the same.
Read read_some(int fd, std::string& into, std::size_t limit, std::size_t& seen) {
    char chunk[65536];
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0) return errno == EINTR || errno == EAGAIN ? Read::later : Read::end;
    if (got == 0) return Read::end;
    seen += static_cast<std::size_t>(got);
    if (into.size() < limit) into.append(chunk, std::min(static_cast<std::size_t>(got), limit - into.size()));
    return Read::data;
}

// The exit code bwrap reports for the command, or -1 when the command never
// ran because the sandbox could not be set up.
int reported_exit_code(int fd) {
    std::string status;
    std::size_t seen = 0;
    while (read_some(fd, status, 4096, seen) == Read::data) {
    }
    const std::size_t at = status.find("\"exit-code\":");
    return at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 12);
}

}  // namespace

bool router_reachable(int router) {
    struct stat info {};
    return stat((router_root(router) + "/etc").c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

int run_on_router(int router, const char* command, std::string& output, std::size_t limit) {
    output.clear();
    const std::string root = router_root(router);
    if (!router_reachable(router)) {
        output = "simulated router " + std::to_string(router) + " has no root at " + root;
        return -1;
    }
    const std::string programs = programs_dir();

    Pipe out, status;
    if (!out.make() || !status.make()) return output = std::string("cannot make a pipe: ") + std::strerror(errno), -1;
    fcntl(status.write.fd, F_SETFD, 0);  // bwrap writes the command's exit code there

    const std::string hostname = "router" + std::to_string(router);
    const std::string status_fd = std::to_string(status.write.fd);
    // The lab itself (its store with every router's password, the other
    // routers' roots) stays out of sight, as another machine's would be.
    char* lab_path = realpath(lab_dir().c_str(), nullptr);
    if (!lab_path) return output = "cannot find the lab at " + lab_dir(), -1;
    const std::string lab = lab_path;
    free(lab_path);
    std::vector<std::string> args = {ZV_BWRAP,
                                     "--ro-bind",
                                     "/",
                                     "/",
                                     "--tmpfs",
                                     lab,
                                     "--dev",
                                     "/dev",
                                     "--proc",
                                     "/proc",
                                     "--tmpfs",
                                     "/run",
                                     "--ro-bind",
                                     programs,
                                     kProgramsMount,
                                     "--bind",
                                     root + "/etc",
                                     "/etc",
                                     "--bind",
                                     root + "/var",
                                     "/var",
                                     "--bind",
                                     root + "/tmp",
                                     "/tmp",
                                     "--chdir",
                                     "/",
                                     "--unshare-uts",
                                     "--hostname",
                                     hostname,
                                     "--new-session",
                                     "--json-status-fd",
                                     status_fd,
                                     "--",
                                     "/bin/sh",
                                     "-c",
                                     command};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // A clean environment: nothing of the caller's leaks onto the router.
    std::string env_path = std::string("PATH=") + kPath, env_router = "ZV_ROUTER=" + std::to_string(router);
    std::string env_home = "HOME=/", env_lang = "LC_ALL=C";
    char* envp[] = {env_path.data(), env_router.data(), env_home.data(), env_lang.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.write.fd, 1);
    posix_spawn_file_actions_adddup2(&actions, out.write.fd, 2);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, ZV_BWRAP, &actions, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        output = std::string("cannot start ") + ZV_BWRAP + ": " + std::strerror(spawned);
        return -1;
    }
    out.write.reset();
    status.write.reset();

    // Wait for the shell, not for the end of its output: a job it left in
    // the background may hold the pipe open for as long as it runs.
    Descriptor exited{static_cast<int>(syscall(SYS_pidfd_open, pid, 0))};
    if (exited.fd < 0) {
        output = std::string("cannot watch the sandbox: ") + std::strerror(errno);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    std::size_t seen = 0;
    bool open = true;
    for (;;) {
        pollfd fds[2] = {{exited.fd, POLLIN, 0}, {open ? out.read.fd : -1, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
        if (fds[0].revents) break;
        if (fds[1].revents) open = read_some(out.read.fd, output, limit, seen) != Read::end;
    }
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    fcntl(out.read.fd, F_SETFL, O_NONBLOCK);
    fcntl(status.read.fd, F_SETFL, O_NONBLOCK);
    const std::size_t drained_from = seen;
    while (open && seen - drained_from < kDrainBound && read_some(out.read.fd, output, limit, seen) == Read::data) {
    }

    // The answer leaves out the line end that closes the output, as the
    // lab's service does: "echo connection" answers "connection".
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
    const int exit_code = reported_exit_code(status.read.fd);
    if (exit_code < 0) {
        output = "simulated router " + std::to_string(router) + " could not be started: " + output;
        if (output.size() > limit) output.resize(limit);
    }
    return exit_code;
}

}  // namespace lab

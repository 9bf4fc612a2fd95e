// zvlabd: the lab service of one lab directory, $ZV_LAB_DIR. It owns the
// lab's store and its routers, and serves the stand-in libraries, zvlab and
// zvweb over the Unix socket service/socket, one request per connection,
// to the lab owner alone. A client that finds no service running starts
// one (--background); systemd runs it in the foreground. Either way it
// says on its ready descriptor when it serves, as every program the lab
// starts does.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "layout.hpp"
#include "server.hpp"
#include "service.hpp"
#include "spawn.hpp"
#include "store/store.hpp"
#include "uid_range.hpp"

namespace {

constexpr char kHelp[] = R"(usage: zvlabd [--background --ready-fd <fd>]

The lab service of the lab in $ZV_LAB_DIR (default /var/lib/zarvel). It
serves the zv_ tools' stand-in libraries, zvlab and zvweb on the socket
service/socket of the lab, to the lab's owner alone, and runs the lab's
simulated routers. It runs in the foreground until it gets SIGTERM or
"zvlab service stop"; the stand-in libraries start it in the background
with --background when none runs. One runs per lab. --version says its
version.
)";

// How often the service checks that its lab is still there.
constexpr int kWatchMs = 2000;
// Connections to the store that requests share.
constexpr std::size_t kStoreConnections = 8;

struct Options {
    bool background = false;
    int ready = -1;                // the descriptor to say "ok" on, or why it cannot start
    std::optional<int> end_with;  // a status to end with at once: --help, --version, a wrong option
};

Options read_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--background") {
            options.background = true;
        } else if (arg == "--ready-fd" && i + 1 < argc) {
            options.ready = std::atoi(argv[++i]);
        } else if (arg == "--version") {
            std::printf("zvlabd %s\n", ZV_VERSION);
            options.end_with = 0;
        } else if (arg == "--help") {
            std::fputs(kHelp, stdout);
            options.end_with = 0;
        } else {
            std::fprintf(stderr, "zvlabd: %s: %s\n", arg == "--ready-fd" ? "a descriptor must follow" : "unknown option",
                         arg.c_str());
            std::fputs(kHelp, stderr);
            options.end_with = 1;
        }
        if (options.end_with) break;
    }
    return options;
}

// Nothing of whoever started it: only the descriptor it says on.
void close_inherited(int ready) {
    if (ready > 3) close_range(3, static_cast<unsigned>(ready) - 1, 0);
    close_range(static_cast<unsigned>(std::max(ready, 2)) + 1, ~0U, 0);
    if (ready >= 0) fcntl(ready, F_SETFD, FD_CLOEXEC);
}

// Every router it runs and every request holds descriptors: the default
// soft limit of 1024 stops a lab at about a thousand routers, fewer while
// requests run. The hard limit is what the system grants.
void raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
        std::fprintf(stderr, "zvlabd: cannot raise the descriptor limit: %s\n", std::strerror(errno));
}

// Whether a service answers on the socket.
bool answers(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool connected = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) close(fd);
    return connected;
}

// Takes the lab's service lock. Another holder is a service that runs, or
// one that is ending: a service started in the background waits for the
// lock while nobody answers on the socket, for 5 s at the most.
bool take_lock(int lock, const std::string& socket_path, bool background) {
    for (int tries = 0; flock(lock, LOCK_EX | LOCK_NB) != 0; ++tries) {
        if (!background || tries >= 250 || answers(socket_path)) return false;
        usleep(20000);
    }
    return true;
}

// Into the background, in a session of its own, its output in the service log.
lab::Status go_to_background(const lab::LabLayout& lab) {
    const int log = open(lab.service_log().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log >= 0) dup2(log, 1), dup2(log, 2), close(log);
    const pid_t child = fork();
    if (child < 0) return lab::Failure{std::string("cannot fork: ") + std::strerror(errno)};
    if (child > 0) _exit(0);
    setsid();
    return {};
}

// Serves until a signal, a request to stop, or the lab's removal says to
// end; keeps the store tidy while no request comes.
void serve_until_stopped(lab::Server& server, lab::Service& service, int signals, int stop_asked) {
    for (;;) {
        pollfd fds[2] = {{signals, POLLIN, 0}, {stop_asked, POLLIN, 0}};
        const int got = poll(fds, 2, kWatchMs);
        if (got < 0 && errno != EINTR) return;
        if (got > 0 && (fds[0].revents || fds[1].revents)) return;
        if (got != 0) continue;
        if (!server.still_there()) {
            std::fprintf(stderr, "zvlabd: %s is gone; stopping\n", lab::LabLayout::current().socket().c_str());
            return;
        }
        if (server.idle() >= std::chrono::milliseconds(kWatchMs)) service.idle();
    }
}

// The signals that end the service, as a descriptor to wait on.
int ending_signals() {
    sigset_t ending;
    sigemptyset(&ending);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&ending, signal);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    return signalfd(-1, &ending, SFD_CLOEXEC);
}

// The lab checked, its service lock taken, in the background if asked; or
// the status to end with.
struct Claim {
    int lock = -1;
    int status = 0;
};

Claim claim_the_lab(const Options& options) {
    const lab::LabLayout& lab = lab::LabLayout::current();
    const std::string service = lab.service_dir();
    const auto end_with = [&options](int status, const std::string& said) {
        lab::say_ready(options.ready, said);
        return Claim{.status = status};
    };
    if (const lab::Status usable = lab.usable(); !usable) return end_with(2, usable.why());
    if (!lab::lab_exists()) return end_with(2, "no lab at " + lab.dir());
    if (mkdir(service.c_str(), 0700) != 0 && errno != EEXIST)
        return end_with(2, "cannot create " + service + ": " + std::strerror(errno));
    chmod(service.c_str(), 0700);
    const int lock = open(lab.service_lock().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0) return end_with(2, "cannot open " + lab.service_lock() + ": " + std::strerror(errno));
    if (!take_lock(lock, lab.socket(), options.background)) {
        close(lock);
        // One runs already: a client can reach it.
        if (options.background) return end_with(0, "ok");
        return end_with(1, "a lab service runs already for " + lab.dir());
    }
    if (options.background) {
        if (const lab::Status gone = go_to_background(lab); !gone) {
            close(lock);
            return end_with(2, gone.why());
        }
    }
    return {.lock = lock};
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = read_options(argc, argv);
    if (options.end_with) return *options.end_with;
    umask(077);
    signal(SIGPIPE, SIG_IGN);
    close_inherited(options.ready);
    raise_descriptor_limit();

    const Claim claim = claim_the_lab(options);
    if (claim.lock < 0) return claim.status;
    const int lock = claim.lock;
    // A service that cannot start lets go of the lab at once, so that the
    // next client need not wait for its exit to start another.
    const auto cannot_start = [&](const std::string& why) {
        close(lock);
        lab::say_ready(options.ready, why);
        return 2;
    };
    auto store = lab::StorePool::open(kStoreConnections);
    if (!store) return cannot_start(store.why());
    if (geteuid() == 0) {
        const auto lease = (*store)->acquire();
        if (!lease) return cannot_start(lease.why());
        if (const auto range = lab::claim_uid_range(**lease); !range) return cannot_start(range.why());
    }
    auto server = lab::Server::listen(lab::LabLayout::current().socket());
    if (!server) return cannot_start(server.why());
    const int signals = ending_signals();
    int stop_asked[2];
    if (signals < 0 || pipe2(stop_asked, O_CLOEXEC) != 0) return cannot_start("cannot wait for signals");

    lab::Service service(lab::LabLayout::current(), std::move(*store),
                         [wake = stop_asked[1]] { (void)!write(wake, "x", 1); });
    // Its routers start while it serves: a request for one still starting waits for its start.
    service.bring_up_all();
    (*server)->serve([&service](const lab::Request& request, int client) { return service.handle(request, client); });
    lab::say_ready(options.ready, "ok");
    std::fprintf(stderr, "zvlabd: serving %s (pid %d)\n", lab::LabLayout::current().dir().c_str(),
                 static_cast<int>(getpid()));

    serve_until_stopped(**server, service, signals, stop_asked[0]);
    (*server)->stop();
    service.stop_everything();
    std::fprintf(stderr, "zvlabd: stopped\n");
    std::fflush(stderr);
    // Requests still being answered end with their routers; the store's
    // own writes are done.
    _exit(0);
}

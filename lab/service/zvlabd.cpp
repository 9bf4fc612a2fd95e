// zvlabd: the lab service of one lab directory, $ZV_LAB_DIR. It owns the
// lab's store and its simulated routers, and serves the stand-in libraries,
// zvlab and zvweb over the Unix socket service/socket, one request per
// connection, to the lab owner alone. A client that finds no service
// running starts one (--background); systemd runs it in the foreground.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "layout.hpp"
#include "requests.h"
#include "settings.hpp"
#include "spawn.hpp"
#include "cspipe.h"
#include "request_log.hpp"
#include "routers.hpp"
#include "ssh_router.hpp"
#include "store/store.hpp"
#include "wire.h"
#include "zv/answer.h"

namespace {

constexpr char kHelp[] = R"(usage: zvlabd [--background --ready-fd <fd>]

The lab service of the lab in $ZV_LAB_DIR (default /var/zarvel/lab). It
serves the zv_ tools' stand-in libraries, zvlab and zvweb on the socket
service/socket of the lab, to the lab's owner alone, and runs the lab's
simulated routers. It runs in the foreground until it gets SIGTERM or
"zvlab service stop"; the stand-in libraries start it in the background
with --background when none runs. One runs per lab. --version says its
version.
)";

constexpr std::size_t kOutputLimit = ZV_ANSWER_SIZE - 1;
// A client has this long to send its request once connected.
constexpr int kRequestReadSeconds = 10;
// How often the service checks that its lab is still there.
constexpr int kWatchMs = 2000;

lab::Routers routers;
lab::SshRouters real_routers;
lab::RequestLog request_log;
std::mutex store_mutex;
std::unique_ptr<lab::Store> store;
std::atomic<bool> stopping{false};
int wake_main = -1;  // written to when a request asks the service to stop
pid_t service_pid = 0;
std::time_t started_at = 0;

struct Request {
    zv_wire_request header;
    std::optional<std::string> text;
    int fds[3] = {-1, -1, -1};  // what came along with it: a shell's (pseudo-)terminal
    std::size_t fd_count = 0;
};

struct Reply {
    int result = 0;
    std::uint32_t count = 0;
    std::string payload;
};

std::optional<lab::Setting> changed(int request) {
    switch (request) {
    case remote_change_address: return lab::Setting::address;
    case remote_change_port: return lab::Setting::port;
    case remote_change_user: return lab::Setting::user;
    case remote_change_pass: return lab::Setting::pass;
    case remote_change_protocol: return lab::Setting::protocol;
    default: return std::nullopt;
    }
}

std::optional<lab::Setting> asked(int request) {
    switch (request) {
    case remote_status_address: return lab::Setting::address;
    case remote_status_port: return lab::Setting::port;
    case remote_status_user: return lab::Setting::user;
    case remote_status_pass: return lab::Setting::pass;
    case remote_status_protocol: return lab::Setting::protocol;
    default: return std::nullopt;
    }
}

std::string unknown(int router) { return "unknown router " + std::to_string(router); }

Reply fail(const std::string& text) { return {-1, 0, text}; }

// Every router of this lab is simulated: "sim" names the transport, and a
// router reached over "ssh" (whose web interface speaks HTTPS) is reached
// the same way here.
bool simulated(const std::string& protocol) { return protocol == "sim" || protocol == "ssh"; }

// A setting of the router; without one, why in `why`: the store's fault,
// or a router the lab does not have.
std::optional<std::string> stored(int router, lab::Setting setting, std::string& why) {
    std::lock_guard guard(store_mutex);
    auto value = store->get(router, setting);
    if (!value) why = store->failed() ? store->error() : unknown(router);
    return value;
}

bool is_real(int router) {
    std::lock_guard guard(store_mutex);
    return store->is_real(router);
}

// What a session to a real router is made of, now.
lab::SshTarget ssh_target(int router) {
    lab::SshTarget target;
    {
        std::lock_guard guard(store_mutex);
        target.address = store->get(router, lab::Setting::address).value_or("");
        target.port = store->get(router, lab::Setting::port).value_or("");
        target.user = store->get(router, lab::Setting::user).value_or("");
        target.pass = store->get(router, lab::Setting::pass).value_or("");
    }
    const lab::LabSettings settings = lab::LabSettings::current();
    target.connect_timeout = settings[lab::Key::ssh_connect_timeout];
    target.keepalive_interval = settings[lab::Key::ssh_keepalive_interval];
    target.idle_timeout = settings[lab::Key::ssh_idle_timeout];
    target.keepalive_timeout = settings[lab::Key::ssh_keepalive_timeout];
    target.sessions = settings[lab::Key::ssh_sessions_per_router];
    return target;
}

// Why the store found nothing; the store's mutex is held.
std::string nothing(int router) { return store->failed() ? store->error() : unknown(router); }

// Why requests to the router cannot be run, or nothing when they can.
std::optional<std::string> unreachable(int router) {
    std::string why;
    const auto protocol = stored(router, lab::Setting::protocol, why);
    if (!protocol) return why;
    if (is_real(router)) return std::nullopt;  // over SSH, whatever its protocol
    {
        // Its root is on the disk of the host that simulates it.
        std::lock_guard guard(store_mutex);
        if (const auto host = store->simulated_elsewhere(router))
            return "router " + std::to_string(router) + " is simulated on " + *host;
        if (store->failed()) return store->error();
    }
    if (!simulated(*protocol)) return "no transport for protocol '" + *protocol + "'";
    if (const lab::RouterRoot root = lab::LabLayout::current().router(router); !root.exists())
        return "simulated router " + std::to_string(router) + " has no root at " + root.path();
    return std::nullopt;
}

Reply run(int router, const std::optional<std::string>& command, int client, bool& abandoned) {
    if (!command) return fail("no command given");
    if (const auto why = unreachable(router)) return fail(*why);
    Reply reply;
    const long timeout = lab::LabSettings::current()[lab::Key::request_timeout];
    if (is_real(router))
        reply.result = real_routers.get(router)->run(ssh_target(router), *command, client, timeout, kOutputLimit,
                                                     reply.payload, abandoned);
    else
        reply.result = routers.get(router)->run(*command, client, timeout, kOutputLimit, reply.payload, abandoned);
    return reply;
}

Reply pipe_request(const Request& request, int client, bool& abandoned) {
    const int router = request.header.router, code = request.header.code;
    if (code == remote_process) return run(router, request.text, client, abandoned);
    if (const auto setting = changed(code)) {
        if (!request.text) return fail("no value given");
        if (request.text->size() > lab::setting_limit(*setting))
            return fail(std::string(lab::setting_name(*setting)) + " longer than " +
                        std::to_string(lab::setting_limit(*setting)) + " characters");
        {
            std::lock_guard guard(store_mutex);
            if (!store->set(router, *setting, *request.text)) return fail(nothing(router));
        }
        // A real router's next request brings what was changed; its
        // sessions are kept while nothing they are made of changed.
        return {};
    }
    if (const auto setting = asked(code)) {
        std::string why;
        const auto value = stored(router, *setting, why);
        return value ? Reply{0, 0, *value} : fail(why);
    }
    switch (code) {
    case remote_default_conf: {
        std::lock_guard guard(store_mutex);
        return store->reset_to_defaults(router) ? Reply{} : fail(nothing(router));
    }
    case remote_reconnect: {
        if (const auto why = unreachable(router)) return fail(*why);
        std::string error;
        if (is_real(router))
            return real_routers.get(router)->reconnect(ssh_target(router), error) ? Reply{} : fail(error);
        return routers.get(router)->start(error) ? Reply{} : fail(error);
    }
    case remote_close_conn:
        if (const auto session = real_routers.find(router)) session->drop();
        return {};
    default: return fail("not a request");
    }
}

void append_text(std::string& payload, const lab::Entry& entry) {
    const std::uint32_t length = entry ? static_cast<std::uint32_t>(entry->size()) : ZV_WIRE_NULL;
    payload.append(reinterpret_cast<const char*>(&length), sizeof length);
    if (entry) payload += *entry;
}

// A record, or no record: with the store's fault when it could not be read.
Reply record(const std::optional<lab::Record>& found) {
    if (!found) return {-1, 0, store->failed() ? store->error() : ""};
    Reply reply;
    reply.count = static_cast<std::uint32_t>(found->size());
    for (const lab::Entry& entry : *found) append_text(reply.payload, entry);
    return reply;
}

// Each router the service holds, and how it is.
std::string states() {
    std::map<int, std::string> lines;
    for (const auto& [id, router] : routers.all()) lines[id] = router->state();
    for (const auto& [id, router] : real_routers.all()) lines[id] = "real, " + router->state();
    std::string text;
    for (const auto& [id, state] : lines) text += "router " + std::to_string(id) + ": " + state + "\n";
    return text;
}

Reply lab_command(const Request& request) {
    const int router = request.header.router;
    std::string error;
    switch (request.header.code) {
    case zv_lab_status:
        return {0, 0,
                "pid " + std::to_string(service_pid) + ", up " + std::to_string(std::time(nullptr) - started_at) +
                    " s\n" + states()};
    case zv_lab_shutdown:
        stopping = true;
        (void)!write(wake_main, "x", 1);
        return {};
    case zv_lab_start:
        if (const auto why = unreachable(router)) return fail(*why);
        return routers.get(router)->start(error) ? Reply{} : fail(error);
    case zv_lab_stop: routers.get(router)->stop(); return {};
    case zv_lab_reboot: {
        if (const auto why = unreachable(router)) return fail(*why);
        const long down = request.header.key >= 0 ? request.header.key : lab::LabSettings::current()[lab::Key::reboot_down_time];
        routers.get(router)->reboot(down);
        return {};
    }
    case zv_lab_forget:
        // Being removed: its processes end, its session closes.
        if (const auto simulated = routers.take(router)) simulated->stop();
        if (const auto real = real_routers.take(router)) real->drop();
        return {};
    case zv_lab_accept_key: {
        if (!is_real(router)) return fail("router " + std::to_string(router) + " is not a real router");
        return real_routers.get(router)->accept_key(ssh_target(router), error) ? Reply{} : fail(error);
    }
    default: return fail("not a lab command");
    }
}

Reply dispatch(const Request& request, int client, bool& abandoned) {
    const int router = request.header.router, key = request.header.key;
    switch (request.header.op) {
    case zv_op_pipe: return pipe_request(request, client, abandoned);
    case zv_op_sim: {
        std::lock_guard guard(store_mutex);
        return record(store->sim(router, key));
    }
    case zv_op_interface: {
        std::lock_guard guard(store_mutex);
        return record(store->interface(router, key));
    }
    case zv_op_product: {
        std::lock_guard guard(store_mutex);
        const auto product = store->product(router);
        return product ? Reply{0, 0, *product} : Reply{-1, 0, store->failed() ? store->error() : ""};
    }
    case zv_op_lab: return lab_command(request);
    case zv_op_shell: {
        if (request.fd_count != 1 || !isatty(request.fds[0])) return fail("a shell needs a terminal");
        if (const auto why = unreachable(router)) return fail(*why);
        if (is_real(router)) return fail("router " + std::to_string(router) + " is real: reach it with ssh");
        std::string error;
        const int status = routers.get(router)->shell(request.text.value_or("dumb"), request.fds[0], client, error);
        return status < 0 ? fail(error) : Reply{status, 0, ""};
    }
    default: return fail("not a request of this service");
    }
}

// The request as the log shows it; a password never.
std::string described(const Request& request) {
    const int code = request.header.code;
    std::string text = "router " + std::to_string(request.header.router) + " ";
    switch (request.header.op) {
    case zv_op_pipe:
        text += zv_request_name(code);
        if (request.text) {
            if (code == remote_process)
                text += " command " + lab::quoted(*request.text);
            else if (code == remote_change_pass)
                text += " value ***";
            else if (changed(code))
                text += " value " + lab::quoted(*request.text);
        }
        return text;
    case zv_op_sim: return text + "database_sel_sim position " + std::to_string(request.header.key);
    case zv_op_interface: return text + "database_sel_interface type " + std::to_string(request.header.key);
    case zv_op_product: return text + "database_sel_product";
    case zv_op_shell: return text + "zvlab shell";
    case zv_op_lab: {
        static const char* const names[] = {"?",    "status", "shutdown", "start",
                                            "stop", "reboot", "forget",   "accept-key"};
        return text + "zvlab " + (code >= 1 && code <= 7 ? names[code] : "?");
    }
    default: return text + "unknown";
    }
}

bool read_all(int fd, void* into, std::size_t size) {
    char* at = static_cast<char*>(into);
    while (size > 0) {
        const ssize_t got = recv(fd, at, size, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        at += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

bool send_reply(int fd, const Reply& reply) {
    const std::string& payload = reply.payload;
    const std::size_t size = std::min<std::size_t>(payload.size(), ZV_WIRE_MAX_PAYLOAD);
    zv_wire_reply header{ZV_WIRE_VERSION, reply.result, reply.count, static_cast<std::uint32_t>(size)};
    std::string message(reinterpret_cast<const char*>(&header), sizeof header);
    message.append(payload, 0, size);
    for (std::size_t sent = 0; sent < message.size();) {
        const ssize_t n = send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads the request's header, and the descriptors that come with it.
bool read_header(int fd, Request& request) {
    iovec part{&request.header, sizeof request.header};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(3 * sizeof(int))] = {};
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got;
    while ((got = recvmsg(fd, &message, MSG_CMSG_CLOEXEC | MSG_WAITALL)) < 0 && errno == EINTR) {
    }
    for (cmsghdr* attached = CMSG_FIRSTHDR(&message); got > 0 && attached; attached = CMSG_NXTHDR(&message, attached)) {
        if (attached->cmsg_level != SOL_SOCKET || attached->cmsg_type != SCM_RIGHTS) continue;
        const std::size_t count = (attached->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int passed;
            std::memcpy(&passed, CMSG_DATA(attached) + i * sizeof(int), sizeof passed);
            if (request.fd_count < 3)
                request.fds[request.fd_count++] = passed;
            else
                close(passed);
        }
    }
    if (got < 0 || static_cast<std::size_t>(got) < sizeof request.header)
        return got > 0 && read_all(fd, reinterpret_cast<char*>(&request.header) + got, sizeof request.header - got);
    return true;
}

void serve(int client) {
    const auto began = std::chrono::steady_clock::now();
    const timeval patience{kRequestReadSeconds, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    Request request{};
    const bool read = read_header(client, request);
    struct CloseLater {
        Request& request;
        ~CloseLater() {
            for (std::size_t i = 0; i < request.fd_count; ++i) close(request.fds[i]);
        }
    } close_later{request};
    if (!read || request.header.version != ZV_WIRE_VERSION ||
        (request.header.length != ZV_WIRE_NULL && request.header.length > ZV_WIRE_MAX_TEXT)) {
        close(client);
        return;
    }
    if (request.header.length != ZV_WIRE_NULL) {
        request.text.emplace(request.header.length, '\0');
        if (!read_all(client, request.text->data(), request.text->size())) {
            close(client);
            return;
        }
    }
    bool abandoned = false;
    const Reply reply = dispatch(request, client, abandoned);
    // Logged before the answer goes out: a script that reads the log after
    // a tool finds the tool's requests there.
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
    std::string result = abandoned ? "abandoned" : std::to_string(reply.result);
    if (!abandoned && reply.result < 0)
        result += " reason " + lab::quoted(reply.payload.empty() ? "nothing stored" : reply.payload);
    request_log.write(described(request) + " result " + result + " " + std::to_string(ms) + " ms",
                      lab::LabSettings::current()[lab::Key::request_log_size] * 1024);
    if (!abandoned) send_reply(client, reply);
    close(client);
}

// Workers wait in accept() themselves, so that a connection wakes the one
// that serves it. One always waits: the worker that takes the last waiting
// place starts another; a worker that finds enough others waiting ends.
int listener = -1;
std::atomic<int> waiting_workers{0};
std::atomic<std::int64_t> last_request{0};  // steady clock, in seconds
constexpr int kMostWaitingWorkers = 16;

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void work() {
    for (;;) {
        ++waiting_workers;
        const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (waiting_workers.fetch_sub(1) == 1) std::thread(work).detach();
        if (client < 0) {
            if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (errno == EINVAL || errno == EBADF) return;  // the service stops
            continue;
        }
        ucred peer{};
        socklen_t size = sizeof peer;
        if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != geteuid()) {
            close(client);  // the lab is its owner's alone
            continue;
        }
        serve(client);
        last_request = now_seconds();
        if (waiting_workers >= kMostWaitingWorkers) return;
    }
}

int listen_on(const std::string& path, std::string& error) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string name = path;
    int dir = -1;
    if (path.size() >= sizeof address.sun_path) {  // reached through its directory
        dir = open(path.substr(0, path.rfind('/')).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        name = "/proc/self/fd/" + std::to_string(dir) + "/socket";
    }
    std::strncpy(address.sun_path, name.c_str(), sizeof address.sun_path - 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    unlink(name.c_str());  // a socket left by a service that died; ours holds the lock now
    const bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    chmod(name.c_str(), 0600) == 0 && listen(fd, SOMAXCONN) == 0;
    if (!ok) error = "cannot listen on " + path + ": " + std::strerror(errno);
    if (dir >= 0) close(dir);
    if (!ok && fd >= 0) close(fd);
    return ok ? fd : -1;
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

// Whether the socket this service listens on is still the lab's: a lab
// that was removed has nothing left to serve.
bool still_there(const std::string& path, ino_t socket) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && info.st_ino == socket;
}

}  // namespace

int main(int argc, char** argv) {
    bool background = false;
    int ready = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--background") {
            background = true;
        } else if (arg == "--ready-fd" && i + 1 < argc) {
            ready = std::atoi(argv[++i]);
        } else if (arg == "--version") {
            std::printf("zvlabd %s\n", ZV_VERSION);
            return 0;
        } else {
            std::fputs(kHelp, arg == "--help" ? stdout : stderr);
            return arg == "--help" ? 0 : 1;
        }
    }
    umask(077);
    signal(SIGPIPE, SIG_IGN);
    // Nothing of whoever started it: only the descriptor it says on.
    if (ready > 3) close_range(3, static_cast<unsigned>(ready) - 1, 0);
    close_range(static_cast<unsigned>(std::max(ready, 2)) + 1, ~0U, 0);
    if (ready >= 0) fcntl(ready, F_SETFD, FD_CLOEXEC);

    const lab::LabLayout& lab = lab::LabLayout::current();
    const std::string& dir = lab.dir();
    const std::string service = lab.service_dir();
    if (!lab::lab_exists()) return lab::say_ready(ready, "no lab at " + dir), 2;
    if (mkdir(service.c_str(), 0700) != 0 && errno != EEXIST)
        return lab::say_ready(ready, "cannot create " + service + ": " + std::strerror(errno)), 2;
    chmod(service.c_str(), 0700);
    const int lock = open(lab.service_lock().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0) return lab::say_ready(ready, "cannot open " + lab.service_lock() + ": " + std::strerror(errno)), 2;
    const std::string socket_path = lab.socket();
    if (!take_lock(lock, socket_path, background)) {
        // One runs already: a client can reach it.
        if (background) return lab::say_ready(ready, "ok"), 0;
        return lab::say_ready(ready, "a lab service runs already for " + dir), 1;
    }
    // A service that cannot start lets go of the lab at once, so that the
    // next client need not wait for its exit to start another.
    const auto cannot_start = [lock, ready](const std::string& why) {
        close(lock);
        lab::say_ready(ready, why);
        return 2;
    };
    if (background) {
        const int log = open(lab.service_log().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (log >= 0) dup2(log, 1), dup2(log, 2), close(log);
        const pid_t child = fork();
        if (child < 0) return lab::say_ready(ready, std::string("cannot fork: ") + std::strerror(errno)), 2;
        if (child > 0) _exit(0);
        setsid();
    }
    service_pid = getpid();
    started_at = std::time(nullptr);

    std::string error;
    store = lab::Store::open(error);
    if (!store) return cannot_start(error);
    listener = listen_on(socket_path, error);
    if (listener < 0) return cannot_start(error);
    struct stat bound {};
    stat(socket_path.c_str(), &bound);

    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    const int signals = signalfd(-1, &ending, SFD_CLOEXEC);
    int wake[2];
    if (pipe2(wake, O_CLOEXEC) != 0) return lab::say_ready(ready, "cannot make a pipe"), 2;
    wake_main = wake[1];
    lab::say_ready(ready, "ok");
    std::fprintf(stderr, "zvlabd: serving %s (pid %d)\n", dir.c_str(), static_cast<int>(service_pid));

    std::thread(work).detach();
    while (!stopping) {
        pollfd fds[2] = {{signals, POLLIN, 0}, {wake[0], POLLIN, 0}};
        const int got = poll(fds, 2, kWatchMs);
        if (got < 0 && errno != EINTR) break;
        if (got == 0 && !still_there(socket_path, bound.st_ino)) {
            std::fprintf(stderr, "zvlabd: %s is gone; stopping\n", socket_path.c_str());
            break;
        }
        if (got == 0 && now_seconds() - last_request >= kWatchMs / 1000) {
            // idle: the WAL back into the store, holding no writer up
            std::lock_guard guard(store_mutex);
            store->checkpoint();
        }
        if (fds[0].revents || fds[1].revents) break;
    }
    stopping = true;
    if (still_there(socket_path, bound.st_ino)) unlink(socket_path.c_str());
    shutdown(listener, SHUT_RDWR);  // the workers waiting in accept() end
    for (const auto& [id, router] : routers.all()) router->stop();
    std::fprintf(stderr, "zvlabd: stopped\n");
    std::fflush(stderr);
    // Requests still being answered end with their routers; the store's
    // own writes are done.
    _exit(0);
}

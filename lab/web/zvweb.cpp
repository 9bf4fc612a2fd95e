// zvweb: the web interface of one simulated router, as the lab service
// starts it. Serves POST /restore_exec.cgi and /update_exec.cgi on the
// router's address, port 80, and port 443 with the lab's certificate for a
// router whose protocol is "ssh": inside the router, on sockets the
// service makes in its network namespace each time it starts (inside.hpp),
// and in a lab of root also on the host's loopback, for scripts run
// outside the lab's network. An upload needs Basic authentication with
// the router's own user and password (kept in its web/user and web/pass),
// and is kept in the router's /var/data/<page>.upload. An accepted firmware
// image reboots the router, as a real one would.
//
// It keeps its word under load and faults: the request line and headers
// are bounded (414, 431) before anything else; the login is checked as
// soon as the headers are in, before any of the body is read; an upload
// beyond the lab's web_upload_limit gets 413; the body goes to a temporary
// file of its own, flushed and renamed over the kept file only when whole,
// and a write that fails gets a 5xx with the old file kept; each
// connection has time limits for its headers and its body, and each its
// own worker. Every file of the router is reached without following a
// link the router made, and the part that talks HTTP runs apart from the
// part that touches the lab (see monitor.hpp), in namespaces of its own
// under a system-call filter (confine.hpp). Logins that keep failing from
// one address wait (429) before they are checked again.
//
// Usage: zvweb <id> <fd> <control>: says "ok" on descriptor fd once it
// listens, or why it cannot; tells the service where it listens on the
// socket <control>, over which the sockets inside the router come, and
// ends when the service closes it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "channel.hpp"
#include "confine.hpp"
#include "inside.hpp"
#include "layout.hpp"
#include "monitor.hpp"
#include "rootfs.hpp"
#include "server.hpp"
#include "settings.hpp"
#include "store/store.hpp"
#include "uid_range.hpp"

namespace {

constexpr int kHttpPort = 80;
constexpr int kHttpsPort = 443;
// How long a firmware image's answer inside the router waits for its reboot.
constexpr std::chrono::seconds kMostRebootWait(10);

using web::WebServer;

void answer(httplib::Response& response, int status, const std::string& text) {
    response.status = status;
    response.set_content(text + "\n", "text/plain");
    if (status == 401) response.set_header("WWW-Authenticate", "Basic realm=\"router\"");
}

std::string too_large(const WebServer& server) {
    return "Upload larger than " + std::to_string(server.limits().upload_bytes) + " bytes";
}

// What is refused from the headers alone, before any of the body is read:
// a wrong or missing login, logins from an address that failed too often,
// and an upload larger than the limit. Whatever passes has the body's time
// limit from here on.
bool refused(const WebServer& server, web::Monitor& monitor, const httplib::Request& request,
             httplib::Response& response) {
    const web::Monitor::Login login = monitor.login(request.remote_addr, request.get_header_value("Authorization"));
    if (login.wait_seconds > 0) {
        answer(response, 429, "Too many failed logins: try again in " + std::to_string(login.wait_seconds) + " s");
        response.set_header("Retry-After", std::to_string(login.wait_seconds));
        return true;
    }
    if (!login.ok) return answer(response, 401, "Unauthorized"), true;
    if (request.has_header("Content-Length") &&
        std::strtoull(request.get_header_value("Content-Length").c_str(), nullptr, 10) > server.limits().upload_bytes)
        return answer(response, 413, too_large(server)), true;
    server.body_begins();
    return false;
}

// One upload, written into the file the monitor made for it beneath the
// router's root, and put in place by the monitor only when it is whole.
class Upload {
public:
    Upload(web::Monitor& monitor, const std::string& page, const httplib::Request& request) : monitor_(monitor) {
        const web::Monitor::Upload started =
            monitor.start(page, request.remote_addr, request.get_header_value("Authorization"));
        fd_ = started.fd, id_ = started.id, why_ = started.why;
    }
    ~Upload() {
        if (fd_ >= 0) close(fd_);
        if (id_ && !ended_) monitor_.drop(id_);
    }
    Upload(const Upload&) = delete;
    Upload& operator=(const Upload&) = delete;
    bool started() const { return fd_ >= 0; }
    bool write(const char* data, std::size_t size) {
        while (size > 0 && why_.empty()) {
            const ssize_t n = ::write(fd_, data, size);
            if (n < 0 && errno != EINTR) why_ = std::strerror(errno);
            if (n > 0) data += n, size -= static_cast<std::size_t>(n);
        }
        return why_.empty();
    }
    // Flushed here, where uploads at once do it side by side, and then put
    // in place by the monitor (a firmware image's reboot left for `later`);
    // false with the reason when any step failed.
    bool keep(bool later) {
        if (why_.empty() && fsync(fd_) != 0) why_ = std::strerror(errno);
        close(fd_), fd_ = -1;
        if (!why_.empty()) return false;
        ended_ = true;
        why_ = monitor_.keep(id_, later);
        return why_.empty();
    }
    std::uint64_t id() const { return id_; }
    const std::string& why() const { return why_; }

private:
    web::Monitor& monitor_;
    int fd_ = -1;
    std::uint64_t id_ = 0;
    std::string why_;
    bool ended_ = false;
};

// Inside the router, a firmware image's answer goes out through the
// router's interface, which its reboot takes away: the router is told to
// reboot, and the answer goes once its requests are refused, while the
// interface waits for it (see RouterStop).
void answer_as_it_reboots(const WebServer& server, web::Monitor& monitor, web::RouterStop& stop, std::uint64_t id) {
    std::thread([&monitor, id] { monitor.reboot(id); }).detach();
    stop.hold_until_stopped(kMostRebootWait);
    server.after_answer([&stop] { stop.answered(); });
}

// `inside`: the server listens inside the router, whose reboot takes its
// interface away.
void serve_upload(WebServer& server, web::Monitor& monitor, web::RouterStop& stop, const std::string& page,
                  bool inside) {
    server.Post("/" + page + ".cgi",
                [&server, &monitor, &stop, page, inside](const httplib::Request& request, httplib::Response& response,
                                                         const httplib::ContentReader& content) {
                    if (!request.is_multipart_form_data()) return answer(response, 400, "No file");
                    Upload upload(monitor, page, request);
                    if (!upload.started()) return answer(response, 500, "Cannot keep the file: " + upload.why());
                    // The part named file; tools hand curl "-F file=@..." as one
                    // argument, which names the part " file": that is taken too.
                    bool in_file = false, found = false, written = true, beyond = false;
                    std::size_t size_so_far = 0;  // of a body without a length, which only counting limits
                    const bool read = content(
                        [&](const httplib::MultipartFormData& part) {
                            in_file = !found && (part.name == "file" || part.name == " file");
                            found = found || in_file;
                            return true;
                        },
                        [&](const char* data, std::size_t size) {
                            if ((size_so_far += size) > server.limits().upload_bytes) return !(beyond = true);
                            return !in_file || (written = upload.write(data, size));
                        });
                    if (!written) return answer(response, 500, "Cannot keep the file: " + upload.why());
                    if (!read) {
                        if (beyond || response.status == 413) return answer(response, 413, too_large(server));
                        return answer(response, 400, "Upload cut short");
                    }
                    if (!found) return answer(response, 400, "No file");
                    const bool later = inside && page == "update_exec";
                    if (!upload.keep(later)) return answer(response, 500, "Cannot keep the file: " + upload.why());
                    if (later) answer_as_it_reboots(server, monitor, stop, upload.id());
                    answer(response, 200, "OK");
                });
}

// The router's two upload pages.
void serve(WebServer& server, web::Monitor& monitor, web::RouterStop& stop, bool inside) {
    server.set_socket_options(web::reuse_address);
    server.set_payload_max_length(server.limits().upload_bytes);
    // Refusals come before the body: with "Expect: 100-continue" (curl's
    // for a large upload) the client sends none of it, and without it no
    // handler reads it.
    server.set_expect_100_continue_handler(
        [&server, &monitor](const httplib::Request& request, httplib::Response& response) {
            return refused(server, monitor, request, response) ? response.status : 100;
        });
    server.set_pre_routing_handler([&server, &monitor](const httplib::Request& request, httplib::Response& response) {
        return refused(server, monitor, request, response) ? httplib::Server::HandlerResponse::Handled
                                                           : httplib::Server::HandlerResponse::Unhandled;
    });
    for (const char* page : web::kUploadPages) serve_upload(server, monitor, stop, page, inside);
}

// A socket that listens on the host's loopback, made before the HTTP half
// leaves the host's network; or why the port cannot be had. As many
// connections may wait to be accepted as the system allows.
lab::Result<lab::Fd> listen_on(const std::string& address, int port) {
    lab::Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd) web::reuse_address(fd.get());
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &where.sin_addr);
    if (fd && bind(fd.get(), reinterpret_cast<sockaddr*>(&where), sizeof where) == 0 &&
        listen(fd.get(), SOMAXCONN) == 0)
        return fd;
    return lab::Failure{"cannot listen on " + address + ":" + std::to_string(port) + ": " + std::strerror(errno)};
}

// The router's certificate and key, read beneath its root by the lab's
// own id before the HTTP half starts.
struct Certificate {
    std::string chain, key;
};

SSL_CTX* tls_context(const Certificate& certificate) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
    Bio chain(BIO_new_mem_buf(certificate.chain.data(), static_cast<int>(certificate.chain.size())), BIO_free);
    Bio key(BIO_new_mem_buf(certificate.key.data(), static_cast<int>(certificate.key.size())), BIO_free);
    if (!context || !chain || !key) return nullptr;
    X509* leaf = PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr);
    const bool used = leaf && SSL_CTX_use_certificate(context.get(), leaf) == 1;
    X509_free(leaf);
    if (!used) return nullptr;
    while (X509* above = PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr))
        if (SSL_CTX_add_extra_chain_cert(context.get(), above) != 1) return X509_free(above), nullptr;
    EVP_PKEY* secret = PEM_read_bio_PrivateKey(key.get(), nullptr, nullptr, nullptr);
    const bool keyed = secret && SSL_CTX_use_PrivateKey(context.get(), secret) == 1;
    EVP_PKEY_free(secret);
    if (!keyed || SSL_CTX_check_private_key(context.get()) != 1) return nullptr;
    return context.release();
}

int say(int fd, const std::string& text) {
    const std::string line = text + "\n";
    if (write(fd, line.data(), line.size()) < 0) return 2;
    close(fd);
    return text == "ok" ? 0 : 2;
}

// Held for as long as this server runs, with its pid in it: how zvlab
// tells that it runs. The descriptor kept for the lock is read-only, so
// that the HTTP half cannot put another pid there for zvlab to stop.
lab::Result<lab::Fd> hold_lock(const lab::RootDir& root, int router) {
    using lab::in_router::kWebLock;
    auto lock = root.open_beneath(kWebLock, O_RDONLY | O_CREAT);
    if (!lock) return lock;
    if (flock(lock->get(), LOCK_EX | LOCK_NB) != 0)
        return lab::Failure{"the web interface of router " + std::to_string(router) + " runs already"};
    const auto writing = root.open_beneath(kWebLock, O_WRONLY | O_TRUNC);
    if (!writing) return lab::Failure{writing.why()};
    const std::string pid = std::to_string(getpid()) + "\n";
    if (write(writing->get(), pid.data(), pid.size()) != static_cast<ssize_t>(pid.size()))
        return lab::Failure{"cannot write " + root.describe(kWebLock) + ": " + std::strerror(errno)};
    return lock;
}

// Everything read from the lab before the HTTP half starts.
struct Setup {
    std::string address;
    bool https = false;
    // Also on the host's loopback, as a lab of root has always had it: its
    // low ports are root's alone, and an ordinary user's lab puts nothing
    // in the host's network.
    bool on_host = false;
    std::vector<lab::Fd> host_sockets;  // there: port 80, then 443
    web::Limits limits{};
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tls{nullptr, SSL_CTX_free};  // for port 443
};

lab::Status prepare(int router, const lab::RootDir& root, Setup& setup) {
    auto store = lab::Store::open();
    if (!store) return lab::Failure{store.why()};
    const auto found = (*store)->entry(router);
    if (!found) return lab::Failure{found.why()};
    if (!*found) return lab::Failure{"unknown router " + std::to_string(router)};
    store->reset();  // closed: the server needs it no more
    const std::string address = (*found)->settings.address;
    in_addr parsed{};
    if (inet_pton(AF_INET, address.c_str(), &parsed) != 1 || (ntohl(parsed.s_addr) >> 24) != 127)
        return lab::Failure{"the web interface listens on loopback addresses only, not " + address};
    setup.address = address;
    setup.https = (*found)->settings.web_over_https();
    setup.on_host = geteuid() == 0;
    for (int port : setup.https ? std::vector<int>{kHttpPort, kHttpsPort} : std::vector<int>{kHttpPort}) {
        if (!setup.on_host) break;
        auto socket = listen_on(address, port);
        if (!socket) return socket.status();
        setup.host_sockets.push_back(std::move(*socket));
    }
    const lab::LabSettings settings = lab::LabSettings::current();
    setup.limits = {static_cast<std::size_t>(settings[lab::Key::web_upload_limit]) << 20,
                    std::chrono::seconds(settings[lab::Key::web_header_time]),
                    std::chrono::seconds(settings[lab::Key::web_body_time])};
    if (setup.https) {
        auto chain = root.read_file(lab::in_router::kWebCert), key = root.read_file(lab::in_router::kWebKey);
        if (!chain || !key) return !chain ? chain.status() : key.status();
        // Loaded while the library's configuration is still in sight.
        setup.tls.reset(tls_context({std::move(*chain), std::move(*key)}));
        if (!setup.tls) return lab::Failure{"cannot load the router's web/server.crt and server.key"};
    }
    for (const char* page : web::kUploadPages) root.remove_partials(lab::in_router::upload(page));
    return lab::Status();
}

// Where it listens, for the service to make the sockets inside the router.
bool tell_where(int control, const Setup& setup) {
    const std::string where =
        setup.address + " " + std::to_string(kHttpPort) + (setup.https ? " " + std::to_string(kHttpsPort) : "");
    return lab::channel::send(control, {lab::channel::listen, 0, 0}, where);
}

// The HTTP half: confined, says it is ready and serves until the service
// goes.
int serve_http(Setup& setup, web::Monitor& monitor, int ready, int control) {
    WebServer http(setup.limits), secure(setup.limits, setup.tls.get());
    web::RouterStop stop;
    serve(http, monitor, stop, false);
    if (setup.https) serve(secure, monitor, stop, false);
    if (!tell_where(control, setup))
        return say(ready, std::string("cannot reach the service: ") + std::strerror(errno));
    if (const lab::Status confined = web::confine(); !confined) return say(ready, confined.why());
    say(ready, "ok");
    for (std::size_t i = 0; i < setup.host_sockets.size(); ++i) {
        WebServer& server = i == 0 ? http : secure;
        server.adopt(setup.host_sockets[i].release());
        std::thread([&server] { server.listen_after_bind(); }).detach();
    }
    web::serve_inside(
        control,
        [&](bool secure_one) -> std::shared_ptr<WebServer> {
            if (secure_one && !setup.tls) return nullptr;
            auto server = std::make_shared<WebServer>(setup.limits, secure_one ? setup.tls.get() : nullptr);
            serve(*server, monitor, stop, true);
            return server;
        },
        stop);
    // The service that started it has gone, and its router with it.
    _exit(0);
}

// The HTTP half, while the monitor waits for its requests; ended with the
// monitor when the service stops the web interface.
volatile pid_t http_half = -1;

void end_http_half(int) {
    if (http_half > 0) kill(http_half, SIGKILL);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 1;
    const int router = std::atoi(argv[1]);
    const int ready = std::atoi(argv[2]);
    const int control = std::atoi(argv[3]);
    signal(SIGPIPE, SIG_IGN);  // a client gone is a failed write, not the end

    auto opened = lab::RootDir::open(router);
    if (!opened) return say(ready, opened.why());
    std::optional<lab::RootDir> root(std::move(*opened));
    const auto lock = hold_lock(*root, router);
    if (!lock) return say(ready, lock.why());
    Setup setup;
    if (const lab::Status prepared = prepare(router, *root, setup); !prepared) return say(ready, prepared.why());

    // The HTTP half is the child, in namespaces of its own; the monitor
    // holds the lock, and ends once the HTTP half has gone.
    int halves[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, halves) != 0)
        return say(ready, std::string("cannot make a socket pair: ") + std::strerror(errno));
    const auto apart = web::start_apart(router, [&] {
        close(lock->get()), close(halves[1]);
        root.reset();  // nothing of the router's root stays with the HTTP half
        web::Monitor half(halves[0]);
        return serve_http(setup, half, ready, control);
    });
    if (!apart) return say(ready, apart.why());
    http_half = *apart;
    struct sigaction ending {};
    ending.sa_handler = end_http_half;
    sigaction(SIGTERM, &ending, nullptr);
    close(ready), close(control), close(halves[0]);
    setup.host_sockets.clear();
    web::serve_monitor(halves[1], router, *root);
    int status = 0;
    while (waitpid(*apart, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status) && WTERMSIG(status) != SIGKILL)
        std::fprintf(stderr, "zvweb: the HTTP half of router %d was ended by signal %d\n", router, WTERMSIG(status));
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

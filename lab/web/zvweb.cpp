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
// part that touches the lab (see monitor.hpp).
//
// Usage: zvweb <id> <fd> <control>: says "ok" on descriptor fd once it
// listens, or why it cannot; tells the service where it listens on the
// socket <control>, over which the sockets inside the router come, and
// ends when the service closes it.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "../router/channel.hpp"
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
// a wrong or missing login, and an upload larger than the limit. Whatever
// passes has the body's time limit from here on.
bool refused(const WebServer& server, web::Monitor& monitor, const httplib::Request& request,
             httplib::Response& response) {
    if (!monitor.authorized(request.get_header_value("Authorization")))
        return answer(response, 401, "Unauthorized"), true;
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
    Upload(web::Monitor& monitor, const std::string& page, const std::string& authorization) : monitor_(monitor) {
        const web::Monitor::Upload started = monitor.start(page, authorization);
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

void serve_upload(WebServer& server, web::Monitor& monitor, web::RouterStop& stop, const std::string& page) {
    server.Post("/" + page + ".cgi",
                [&server, &monitor, &stop, page](const httplib::Request& request, httplib::Response& response,
                                                 const httplib::ContentReader& content) {
                    if (!request.is_multipart_form_data()) return answer(response, 400, "No file");
                    Upload upload(monitor, page, request.get_header_value("Authorization"));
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
                    const bool later = server.inside() && page == "update_exec";
                    if (!upload.keep(later)) return answer(response, 500, "Cannot keep the file: " + upload.why());
                    if (later) answer_as_it_reboots(server, monitor, stop, upload.id());
                    answer(response, 200, "OK");
                });
}

// The router's two upload pages.
void serve(WebServer& server, web::Monitor& monitor, web::RouterStop& stop) {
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
    for (const char* page : web::kUploadPages) serve_upload(server, monitor, stop, page);
}

// Binding first by hand tells why a port cannot be had.
std::string try_bind(const std::string& address, int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    web::reuse_address(fd);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &where.sin_addr);
    const int bound = bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where);
    const int error = errno;
    close(fd);
    if (bound == 0) return "";
    return "cannot listen on " + address + ":" + std::to_string(port) + ": " + std::strerror(error);
}

// The router's certificate and key, read beneath its root by the lab's
// own id before the HTTP half gives it up.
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

// In a lab of root, the HTTP half takes the router's own id once its ports
// are bound: whoever broke into it would hold what root inside the router
// holds already, which reaches none of the lab's files (the routers'
// directory is the lab owner's alone). Either way it is not dumpable, so
// that nothing of the router's traces it, and it gains no privilege anew.
lab::Status give_up_privileges(int router) {
    if (geteuid() == 0) {
        const uid_t id = lab::router_uid(router);
        if (setgroups(0, nullptr) != 0 || setresgid(id, id, id) != 0 || setresuid(id, id, id) != 0)
            return lab::Failure{"cannot take the id " + std::to_string(id) + " of router " + std::to_string(router) +
                                ": " + std::strerror(errno)};
    }
    if (prctl(PR_SET_DUMPABLE, 0) != 0 || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return lab::Failure{std::string("cannot give up privileges: ") + std::strerror(errno)};
    return lab::Status();
}

// Everything read from the lab before the HTTP half starts.
struct Setup {
    std::string address;
    bool https = false;
    // Also on the host's loopback, as a lab of root has always had it: its
    // low ports are root's alone, and an ordinary user's lab puts nothing
    // in the host's network.
    bool on_host = false;
    web::Limits limits{};
    Certificate certificate;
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
    for (int port : setup.https ? std::vector<int>{kHttpPort, kHttpsPort} : std::vector<int>{kHttpPort})
        if (std::string why = setup.on_host ? try_bind(address, port) : ""; !why.empty()) return lab::Failure{why};
    const lab::LabSettings settings = lab::LabSettings::current();
    setup.limits = {static_cast<std::size_t>(settings[lab::Key::web_upload_limit]) << 20,
                    std::chrono::seconds(settings[lab::Key::web_header_time]),
                    std::chrono::seconds(settings[lab::Key::web_body_time])};
    if (setup.https) {
        auto chain = root.read_file(lab::in_router::kWebCert), key = root.read_file(lab::in_router::kWebKey);
        if (!chain || !key) return !chain ? chain.status() : key.status();
        setup.certificate = {std::move(*chain), std::move(*key)};
    }
    for (const char* page : web::kUploadPages) root.remove_partials(lab::in_router::upload(page));
    return lab::Status();
}

// Where it listens, for the service to make the sockets inside the router.
bool tell_where(int control, const Setup& setup) {
    const std::string where = setup.address + " " + std::to_string(kHttpPort) +
                              (setup.https ? " " + std::to_string(kHttpsPort) : "");
    return lab::channel::send(control, {lab::channel::listen, 0, 0}, where);
}

// The HTTP half: binds, gives up its privileges, says it is ready and
// serves until the service goes.
int serve_http(int router, const Setup& setup, web::Monitor& monitor, int ready, int control) {
    SSL_CTX* tls = setup.https ? tls_context(setup.certificate) : nullptr;
    if (setup.https && !tls) return say(ready, "cannot load the router's web/server.crt and server.key");
    WebServer http(setup.limits), secure(setup.limits, tls);
    web::RouterStop stop;
    serve(http, monitor, stop);
    if (setup.https) serve(secure, monitor, stop);
    if (setup.on_host && !http.bind_and_listen(setup.address, kHttpPort)) return say(ready, "cannot listen on port 80");
    if (setup.on_host && setup.https && !secure.bind_and_listen(setup.address, kHttpsPort))
        return say(ready, "cannot listen on port 443");
    if (!tell_where(control, setup)) return say(ready, std::string("cannot reach the service: ") + std::strerror(errno));
    if (const lab::Status given = give_up_privileges(router); !given) return say(ready, given.why());
    say(ready, "ok");
    if (setup.on_host) {
        std::thread([&http] { http.listen_after_bind(); }).detach();
        if (setup.https) std::thread([&secure] { secure.listen_after_bind(); }).detach();
    }
    web::serve_inside(control, [&](bool secure_one) -> std::shared_ptr<WebServer> {
        if (secure_one && !tls) return nullptr;
        auto server = std::make_shared<WebServer>(setup.limits, secure_one ? tls : nullptr);
        serve(*server, monitor, stop);
        return server;
    }, stop);
    // The service that started it has gone, and its router with it.
    _exit(0);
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

    // The monitor is the child: the HTTP half holds the lock and the ports,
    // so that they go with it, and the monitor ends when it finds it gone.
    int halves[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, halves) != 0)
        return say(ready, std::string("cannot make a socket pair: ") + std::strerror(errno));
    const pid_t monitor = fork();
    if (monitor < 0) return say(ready, std::string("cannot fork: ") + std::strerror(errno));
    if (monitor == 0) {
        close(ready), close(control), close(lock->get()), close(halves[0]);
        web::serve_monitor(halves[1], router, *root);
        _exit(0);
    }
    close(halves[1]);
    root.reset();  // nothing of the router's root stays with the HTTP half
    web::Monitor half(halves[0]);
    return serve_http(router, setup, half, ready, control);
}

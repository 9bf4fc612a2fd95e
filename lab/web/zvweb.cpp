// zvweb: the web interface of one simulated router, as zvlab starts it.
// Serves POST /restore_exec.cgi and /update_exec.cgi on the router's own
// loopback address, port 80, and port 443 with the lab's certificate for a
// router whose protocol is "ssh". An upload needs Basic authentication with
// the router's own user and password (kept in its web/user and web/pass),
// and is kept in the router's /var/data/<page>.upload. An accepted firmware
// image reboots the router, as a real one would.
//
// It keeps its word under load and faults: the login is checked as soon as
// the headers are in, before any of the body is read; an upload beyond the
// lab's web_upload_limit gets 413; the body goes to a temporary file of its
// own, flushed and renamed over the kept file only when whole, and a write
// that fails gets a 5xx with the old file kept; each connection has time
// limits for its headers and its body, and each its own worker.
//
// Usage: zvweb <id> <fd>: says "ok" on descriptor fd once it listens, or
// why it cannot.
#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "client.h"
#include "layout.hpp"
#include "settings.hpp"
#include "files.hpp"
#include "store/store.hpp"

namespace {

constexpr int kHttpPort = 80;
constexpr int kHttpsPort = 443;
// Connections served at once; more wait for a worker.
constexpr std::size_t kMostWorkers = 256;
// How long a refused client may go on sending what was not read, so that
// it reads the refusal rather than a reset connection.
constexpr int kLingerMs = 2000;

using Clock = std::chrono::steady_clock;

// The lab's settings for the web interface, read once at the start.
struct Limits {
    std::size_t upload_bytes;
    std::chrono::seconds header_time, body_time;
};
Limits limits;

std::string decode_base64(const std::string& text) {
    std::string out(text.size() / 4 * 3 + 3, '\0');
    const int size =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (size < 0) return "";
    out.resize(static_cast<std::size_t>(size));
    for (std::size_t pad = text.size(); pad > 0 && text[pad - 1] == '='; --pad) out.pop_back();
    return out;
}

bool same(const std::string& a, const std::string& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Whether the request carries the router's own user and password, which
// zvlab add gave it; what the lab's store believes them to be may differ.
// Credentials that are missing, empty or unreadable let nobody in.
bool authorized(int router, const httplib::Request& request) {
    const std::string header = request.get_header_value("Authorization");
    if (header.rfind("Basic ", 0) != 0) return false;
    const std::string credentials = decode_base64(header.substr(6));
    const std::size_t colon = credentials.find(':');
    if (colon == std::string::npos) return false;
    const lab::RouterRoot root = lab::LabLayout::current().router(router);
    const auto user = lab::read_whole_file(root.web_user()), pass = lab::read_whole_file(root.web_pass());
    for (const auto* read : {&user, &pass})
        if (!*read) return std::fprintf(stderr, "zvweb: %s\n", read->why().c_str()), false;
    if (user->empty() || pass->empty()) return false;
    // Both compared whole, whatever the first gives.
    const bool user_ok = same(credentials.substr(0, colon), *user);
    const bool pass_ok = same(credentials.substr(colon + 1), *pass);
    return user_ok && pass_ok;
}

// Connections past their time limit are shut down, which ends whatever
// read or write of theirs waits; a connection leaves before it closes, so
// no descriptor is shut down after it was reused.
class Deadlines {
public:
    Deadlines() : thread_([this] { watch(); }) { thread_.detach(); }
    std::uint64_t add(int fd, Clock::time_point when) {
        std::lock_guard lock(mutex_);
        const std::uint64_t id = ++last_;
        entries_[id] = {fd, when};
        changed_.notify_one();
        return id;
    }
    void move(std::uint64_t id, Clock::time_point when) {
        std::lock_guard lock(mutex_);
        if (const auto found = entries_.find(id); found != entries_.end()) found->second.when = when;
        changed_.notify_one();
    }
    void remove(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        entries_.erase(id);
    }

private:
    struct Entry {
        int fd;
        Clock::time_point when;
    };
    void watch() {
        std::unique_lock lock(mutex_);
        for (;;) {
            auto next = Clock::now() + std::chrono::hours(1);
            for (auto& [id, entry] : entries_) {
                if (entry.when <= Clock::now()) {
                    shutdown(entry.fd, SHUT_RDWR);
                    entry.when = Clock::time_point::max();  // once
                }
                next = std::min(next, entry.when);
            }
            changed_.wait_until(lock, next);
        }
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::uint64_t, Entry> entries_;
    std::uint64_t last_ = 0;
    std::thread thread_;
};
Deadlines& deadlines() {
    static Deadlines* all = new Deadlines;  // lives as long as the process
    return *all;
}

// The connection this worker serves: its handlers move its time limit
// from the headers' to the body's once the headers are in.
thread_local std::uint64_t current_connection = 0;

// One connection, plain or over TLS, read through a small buffer (the
// library reads the request line and headers a byte at a time).
class Connection : public httplib::Stream {
public:
    Connection(int fd, SSL* tls) : fd_(fd), tls_(tls) {}
    bool is_readable() const override { return (tls_ && SSL_pending(tls_) > 0) || wait(POLLIN); }
    bool is_writable() const override { return wait(POLLOUT); }
    ssize_t read(char* into, std::size_t size) override {
        if (at_ == held_) {
            at_ = held_ = 0;
            const ssize_t got = receive(buffer_, sizeof buffer_);
            if (got <= 0) return got;
            held_ = static_cast<std::size_t>(got);
        }
        const std::size_t n = std::min(size, held_ - at_);
        std::memcpy(into, buffer_ + at_, n);
        at_ += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char* from, std::size_t size) override {
        if (tls_) {
            const int n = SSL_write(tls_, from, static_cast<int>(std::min<std::size_t>(size, 1 << 20)));
            return n > 0 ? n : -1;
        }
        for (;;) {
            const ssize_t n = send(fd_, from, size, MSG_NOSIGNAL);
            if (n >= 0 || errno != EINTR) return n;
        }
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override { address(getpeername, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address(getsockname, ip, port); }
    int socket() const override { return fd_; }

private:
    ssize_t receive(char* into, std::size_t size) {
        if (tls_) {
            const int n = SSL_read(tls_, into, static_cast<int>(size));
            return n > 0 ? n : SSL_get_error(tls_, n) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
        }
        for (;;) {
            if (!wait(POLLIN)) return -1;
            const ssize_t n = recv(fd_, into, size, 0);
            if (n >= 0 || errno != EINTR) return n;
        }
    }
    // The time limits are the deadlines' to keep: this only waits.
    bool wait(short events) const {
        pollfd watched{fd_, events, 0};
        for (;;) {
            const int ready = poll(&watched, 1, 60000);
            if (ready >= 0 || errno != EINTR) return ready > 0;
        }
    }
    using Name = int (*)(int, sockaddr*, socklen_t*);
    void address(Name name, std::string& ip, int& port) const {
        sockaddr_in where{};
        socklen_t size = sizeof where;
        char text[INET_ADDRSTRLEN] = "";
        if (name(fd_, reinterpret_cast<sockaddr*>(&where), &size) == 0)
            inet_ntop(AF_INET, &where.sin_addr, text, sizeof text);
        ip = text;
        port = ntohs(where.sin_port);
    }

    int fd_;
    SSL* tls_;
    char buffer_[16384];
    std::size_t at_ = 0, held_ = 0;
};

// A worker for each connection, up to kMostWorkers at once, so that slow
// clients, each held to its time limits, cannot starve the others.
class Workers : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> job) override {
        std::lock_guard lock(mutex_);
        if (running_ == kMostWorkers) {
            waiting_.push_back(std::move(job));
            return;
        }
        ++running_;
        std::thread([this, job = std::move(job)]() mutable { work(std::move(job)); }).detach();
    }
    void shutdown() override {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [this] { return running_ == 0; });
    }

private:
    void work(std::function<void()> job) {
        for (;;) {
            job();
            std::lock_guard lock(mutex_);
            if (waiting_.empty()) {
                --running_;
                idle_.notify_all();
                return;
            }
            job = std::move(waiting_.front());
            waiting_.pop_front();
        }
    }
    std::mutex mutex_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> waiting_;
    std::size_t running_ = 0;
};

// The library's server, serving each connection itself: one request, under
// the time limits, over TLS when it has a context.
class WebServer : public httplib::Server {
public:
    explicit WebServer(SSL_CTX* tls = nullptr) : tls_(tls) {
        new_task_queue = [] { return new Workers; };
    }
    // Binds, and lets as many connections wait to be accepted as the system
    // allows: the library's few would make a burst of clients (uploads at
    // once) wait a second for their connection to be tried again.
    bool bind_and_listen(const std::string& address, int port) {
        return bind_to_port(address, port) && ::listen(svr_sock_, SOMAXCONN) == 0;
    }

private:
    bool process_and_close_socket(int fd) override {
        current_connection = deadlines().add(fd, Clock::now() + limits.header_time);
        std::unique_ptr<SSL, decltype(&SSL_free)> tls(tls_ ? SSL_new(tls_) : nullptr, SSL_free);
        bool served = false;
        if (!tls_ || (tls && SSL_set_fd(tls.get(), fd) == 1 && SSL_accept(tls.get()) == 1)) {
            Connection connection(fd, tls.get());
            bool closed = false;
            served = process_request(connection, true, closed, [](httplib::Request&) {});
        }
        if (tls && served) SSL_shutdown(tls.get());
        linger(fd);
        deadlines().remove(current_connection);
        close(fd);
        return served;
    }

    // Reads and drops what the client still sends, for a short while, after
    // its answer: a refused upload's body was never read, and closing on it
    // would reset the connection before the client read why.
    static void linger(int fd) {
        shutdown(fd, SHUT_WR);
        const auto until = Clock::now() + std::chrono::milliseconds(kLingerMs);
        char dropped[16384];
        for (auto now = Clock::now(); now < until; now = Clock::now()) {
            pollfd watched{fd, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
            if (poll(&watched, 1, static_cast<int>(left) + 1) <= 0) return;
            if (recv(fd, dropped, sizeof dropped, 0) <= 0) return;
        }
    }

    SSL_CTX* tls_;
};

// SO_REUSEADDR alone: a connection of an earlier run that still waits out
// its close is no obstacle, while a web interface that listens there is.
// (The library's default would add SO_REUSEPORT, under which a second
// server on the same address would start and share the connections.)
void reuse_address(int fd) {
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

void answer(httplib::Response& response, int status, const std::string& text) {
    response.status = status;
    response.set_content(text + "\n", "text/plain");
    if (status == 401) response.set_header("WWW-Authenticate", "Basic realm=\"router\"");
}

// What is refused from the headers alone, before any of the body is read:
// a wrong or missing login, and an upload larger than the limit. Whatever
// passes has the body's time limit from here on.
bool refused(int router, const httplib::Request& request, httplib::Response& response) {
    if (!authorized(router, request)) return answer(response, 401, "Unauthorized"), true;
    if (request.has_header("Content-Length") &&
        std::strtoull(request.get_header_value("Content-Length").c_str(), nullptr, 10) > limits.upload_bytes)
        return answer(response, 413, "Upload larger than " + std::to_string(limits.upload_bytes) + " bytes"), true;
    deadlines().move(current_connection, Clock::now() + limits.body_time);
    return false;
}

// One upload, written to a temporary file of its own beside the kept file
// and renamed over it only when it is whole and on disk.
class Upload {
public:
    explicit Upload(const std::string& path) : path_(path), partial_(temporary_name(path)) {
        fd_ = mkostemp(partial_.data(), O_CLOEXEC);
        if (fd_ < 0) failure_ = errno, kept_ = true;  // none made, none to remove
    }
    ~Upload() {
        if (fd_ >= 0) close(fd_);
        if (!kept_) unlink(partial_.c_str());
    }
    bool write(const char* data, std::size_t size) {
        while (size > 0 && !failure_) {
            const ssize_t n = ::write(fd_, data, size);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) failure_ = errno;
            if (n > 0) data += n, size -= static_cast<std::size_t>(n);
        }
        return !failure_;
    }
    // Flushes the file and renames it over the kept one; false with the
    // reason when any step failed.
    bool keep(int router) {
        if (!failure_ && fsync(fd_) != 0) failure_ = errno;
        if (!failure_ && close(fd_) != 0) failure_ = errno;
        fd_ = -1;
        if (failure_) return false;
        lab::give_to_router(router, partial_);
        if (std::rename(partial_.c_str(), path_.c_str()) != 0) return failure_ = errno, false;
        kept_ = true;
        const int dir = open(path_.substr(0, path_.rfind('/')).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) fsync(dir), close(dir);
        return true;
    }
    std::string why() const { return std::strerror(failure_); }
    // What a server that was killed midway left behind.
    static void remove_leftovers(const std::string& path) {
        const std::filesystem::path kept(path);
        const std::string prefix = "." + kept.filename().string() + ".";
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(kept.parent_path(), ignored))
            if (entry.path().filename().string().rfind(prefix, 0) == 0) std::filesystem::remove(entry.path(), ignored);
    }

private:
    static std::string temporary_name(const std::string& path) {
        const std::size_t slash = path.rfind('/');
        return path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".XXXXXX";
    }
    std::string path_, partial_;
    int fd_ = -1;
    int failure_ = 0;
    bool kept_ = false;
};

void serve_upload(WebServer& server, int router, const std::string& page) {
    const std::string path = lab::LabLayout::current().router(router).upload(page);
    Upload::remove_leftovers(path);
    server.Post("/" + page + ".cgi", [router, page, path](const httplib::Request& request, httplib::Response& response,
                                                          const httplib::ContentReader& content) {
        if (!request.is_multipart_form_data()) return answer(response, 400, "No file");
        Upload upload(path);
        // The part named file; tools hand curl "-F file=@..." as one
        // argument, which names the part " file": that is taken too.
        bool in_file = false, found = false, written = true, too_large = false;
        std::size_t size_so_far = 0;  // of a body without a length, which only counting limits
        const bool read = content(
            [&](const httplib::MultipartFormData& part) {
                in_file = !found && (part.name == "file" || part.name == " file");
                found = found || in_file;
                return true;
            },
            [&](const char* data, std::size_t size) {
                if ((size_so_far += size) > limits.upload_bytes) return !(too_large = true);
                return !in_file || (written = upload.write(data, size));
            });
        if (!written) return answer(response, 500, "Cannot keep the file: " + upload.why());
        if (!read) {
            if (too_large || response.status == 413)
                return answer(response, 413, "Upload larger than " + std::to_string(limits.upload_bytes) + " bytes");
            return answer(response, 400, "Upload cut short");
        }
        if (!found) return answer(response, 400, "No file");
        if (!upload.keep(router)) return answer(response, 500, "Cannot keep the file: " + upload.why());
        if (page == "update_exec") {
            zv_reply reply;
            if (zv_call(zv_op_lab, router, zv_lab_reboot, -1, nullptr, &reply) != 0 || reply.result != 0)
                std::fprintf(stderr, "zvweb: cannot reboot router %d: %s\n", router, reply.payload);
        }
        answer(response, 200, "OK");
    });
}

// The router's two upload pages.
void serve(WebServer& server, int router) {
    server.set_socket_options(reuse_address);
    server.set_payload_max_length(limits.upload_bytes);
    // Refusals come before the body: with "Expect: 100-continue" (curl's
    // for a large upload) the client sends none of it, and without it no
    // handler reads it.
    server.set_expect_100_continue_handler([router](const httplib::Request& request, httplib::Response& response) {
        return refused(router, request, response) ? response.status : 100;
    });
    server.set_pre_routing_handler([router](const httplib::Request& request, httplib::Response& response) {
        return refused(router, request, response) ? httplib::Server::HandlerResponse::Handled
                                                  : httplib::Server::HandlerResponse::Unhandled;
    });
    serve_upload(server, router, "restore_exec");
    serve_upload(server, router, "update_exec");
}

// Binding first by hand tells why a port cannot be had.
std::string try_bind(const std::string& address, int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    reuse_address(fd);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &where.sin_addr);
    const int bound = bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where);
    const int error = errno;
    close(fd);
    if (bound == 0) return "";
    std::string why = "cannot listen on " + address + ":" + std::to_string(port) + ": " + std::strerror(error);
    if (error == EACCES)
        why += " (ports below 1024 need root, CAP_NET_BIND_SERVICE or a lower net.ipv4.ip_unprivileged_port_start)";
    return why;
}

SSL_CTX* tls_context(const std::string& web) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (context && SSL_CTX_use_certificate_chain_file(context, (web + "/server.crt").c_str()) == 1 &&
        SSL_CTX_use_PrivateKey_file(context, (web + "/server.key").c_str(), SSL_FILETYPE_PEM) == 1 &&
        SSL_CTX_check_private_key(context) == 1)
        return context;
    SSL_CTX_free(context);
    return nullptr;
}

int say(int fd, const std::string& text) {
    const std::string line = text + "\n";
    if (write(fd, line.data(), line.size()) < 0) return 2;
    close(fd);
    return text == "ok" ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 1;
    const int router = std::atoi(argv[1]);
    const int ready = std::atoi(argv[2]);
    signal(SIGPIPE, SIG_IGN);  // a client gone is a failed write, not the end

    // Held for as long as this server runs, with its pid in it: how zvlab
    // tells that it runs.
    const int lock = open(lab::LabLayout::current().router(router).web_lock().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0) return say(ready, "cannot open " + lab::LabLayout::current().router(router).web_lock() + ": " + std::strerror(errno));
    if (flock(lock, LOCK_EX | LOCK_NB) != 0)
        return say(ready, "the web interface of router " + std::to_string(router) + " runs already");
    const std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(lock, 0) != 0 || pwrite(lock, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
        return say(ready, "cannot write " + lab::LabLayout::current().router(router).web_lock() + ": " + std::strerror(errno));

    std::string error;
    auto store = lab::Store::open(error);
    if (!store) return say(ready, error);
    const auto address = store->get(router, lab::Setting::address);
    const auto protocol = store->get(router, lab::Setting::protocol);
    if (!address || !protocol)
        return say(ready, store->failed() ? store->error() : "unknown router " + std::to_string(router));
    store.reset();
    in_addr parsed{};
    if (inet_pton(AF_INET, address->c_str(), &parsed) != 1 || (ntohl(parsed.s_addr) >> 24) != 127)
        return say(ready, "the web interface listens on loopback addresses only, not " + *address);
    const bool https = protocol == "ssh";
    for (int port : https ? std::vector<int>{kHttpPort, kHttpsPort} : std::vector<int>{kHttpPort})
        if (const std::string why = try_bind(*address, port); !why.empty()) return say(ready, why);

    const lab::LabSettings settings = lab::LabSettings::current();
    limits = {static_cast<std::size_t>(settings[lab::Key::web_upload_limit]) << 20,
              std::chrono::seconds(settings[lab::Key::web_header_time]),
              std::chrono::seconds(settings[lab::Key::web_body_time])};

    WebServer http;
    serve(http, router);
    if (!http.bind_and_listen(*address, kHttpPort)) return say(ready, "cannot listen on port 80");

    const std::string web = lab::LabLayout::current().router(router) / lab::in_router::kWeb;
    SSL_CTX* tls = https ? tls_context(web) : nullptr;
    if (https && !tls) return say(ready, "cannot load " + web + "/server.crt and server.key");
    WebServer secure(tls);
    if (https) {
        serve(secure, router);
        if (!secure.bind_and_listen(*address, kHttpsPort)) return say(ready, "cannot listen on port 443");
    }
    say(ready, "ok");
    std::thread secure_thread;
    if (https) secure_thread = std::thread([&secure] { secure.listen_after_bind(); });
    http.listen_after_bind();
    if (secure_thread.joinable()) secure_thread.join();
    return 0;
}

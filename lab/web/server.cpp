#include "server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace web {

namespace {

using Clock = std::chrono::steady_clock;

// Connections served at once; more wait for a worker.
constexpr std::size_t kMostWorkers = 256;
// How long a refused client may go on sending what was not read, so that
// it reads the refusal rather than a reset connection.
constexpr int kLingerMs = 2000;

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
// What its handler left to do once the answer is sent.
thread_local std::function<void()> after_the_answer;

// What reading a request's line and headers came to.
enum class Head { whole, long_request_line, long_header_line, too_long, cut };

// One connection, plain or over TLS, read through a buffer that first holds
// the request line and headers whole (the library then reads them a byte
// at a time from it).
class Connection : public httplib::Stream {
public:
    Connection(int fd, SSL* tls) : fd_(fd), tls_(tls) {}
    // Reads up to the blank line that ends the headers, refusing a line or
    // a whole longer than the bounds as soon as it is, without waiting for
    // its end.
    Head read_head() {
        std::size_t scanned = 0, line = 0;  // where the line being read begins
        for (;;) {
            for (; scanned < held_; ++scanned) {
                if (buffer_[scanned] != '\n') continue;
                const std::size_t length = scanned - line;
                if (length > kMostLine) return line == 0 ? Head::long_request_line : Head::long_header_line;
                if (line > 0 && (length == 0 || (length == 1 && buffer_[line] == '\r'))) return Head::whole;
                line = scanned + 1;
            }
            if (held_ - line > kMostLine) return line == 0 ? Head::long_request_line : Head::long_header_line;
            if (held_ == sizeof buffer_) return Head::too_long;
            const ssize_t got = receive(buffer_ + held_, sizeof buffer_ - held_);
            if (got <= 0) return Head::cut;
            held_ += static_cast<std::size_t>(got);
        }
    }
    bool is_readable() const override { return at_ < held_ || (tls_ && SSL_pending(tls_) > 0) || wait(POLLIN); }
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
    char buffer_[kMostHead];
    std::size_t at_ = 0, held_ = 0;
};

// The answer to a request line or headers beyond the bounds, written here:
// the library never sees them.
void refuse_head(Connection& connection, Head head) {
    const std::string text =
        head == Head::long_request_line  ? "Request line longer than " + std::to_string(kMostLine) + " bytes\n"
        : head == Head::long_header_line ? "Header line longer than " + std::to_string(kMostLine) + " bytes\n"
                                         : "Headers longer than " + std::to_string(kMostHead) + " bytes\n";
    const std::string status =
        head == Head::long_request_line ? "414 URI Too Long" : "431 Request Header Fields Too Large";
    const std::string answer = "HTTP/1.1 " + status +
                               "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(text.size()) +
                               "\r\nConnection: close\r\n\r\n" + text;
    for (std::size_t sent = 0; sent < answer.size();) {
        const ssize_t n = connection.write(answer.data() + sent, answer.size() - sent);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

// Reads and drops what the client still sends, for a short while, after
// its answer: a refused request's rest was never read, and closing on it
// would reset the connection before the client read why.
void linger(int fd) {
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

}  // namespace

WebServer::WebServer(const Limits& limits, SSL_CTX* tls) : limits_(limits), tls_(tls) {
    new_task_queue = [] { return new Workers; };
}

bool WebServer::bind_and_listen(const std::string& address, int port) {
    return bind_to_port(address, port) && ::listen(svr_sock_, SOMAXCONN) == 0;
}

void WebServer::body_begins() const { deadlines().move(current_connection, Clock::now() + limits_.body_time); }

void WebServer::stream_begins() const { deadlines().move(current_connection, Clock::time_point::max()); }

void WebServer::after_answer(std::function<void()> action) const { after_the_answer = std::move(action); }

// Each connection served here, one request under the time limits, rather
// than by the library's loop.
bool WebServer::process_and_close_socket(int fd) {
    current_connection = deadlines().add(fd, Clock::now() + limits_.header_time);
    std::unique_ptr<SSL, decltype(&SSL_free)> tls(tls_ ? SSL_new(tls_) : nullptr, SSL_free);
    bool served = false;
    if (!tls_ || (tls && SSL_set_fd(tls.get(), fd) == 1 && SSL_accept(tls.get()) == 1)) {
        Connection connection(fd, tls.get());
        const Head head = connection.read_head();
        bool closed = false;
        if (head == Head::whole)
            served = process_request(connection, true, closed, [](httplib::Request&) {});
        else if (head != Head::cut)
            refuse_head(connection, head), served = true;
    }
    if (tls && served) SSL_shutdown(tls.get());
    if (after_the_answer) std::exchange(after_the_answer, nullptr)();
    linger(fd);
    deadlines().remove(current_connection);
    close(fd);
    return served;
}

void reuse_address(int fd) {
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

}  // namespace web

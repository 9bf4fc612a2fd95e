#include "server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace web {

namespace {

using Clock = std::chrono::steady_clock;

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
        int fd = -1;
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

// What the request line and headers read so far come to.
enum class Head { partial, whole, long_request_line, long_header_line, too_long, conflicting_lengths };

// Whether the headers tell the body's length once at most: two lengths,
// or a length beside a transfer coding, may be read one way here and
// another way by whatever stands between the client and this server.
bool one_length(std::string_view head) {
    int lengths = 0, codings = 0;
    for (std::size_t line = head.find('\n') + 1; line < head.size();) {
        const std::size_t end = std::min(head.find('\n', line), head.size());
        std::string_view name = head.substr(line, end - line);
        name = name.substr(0, name.find(':'));
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
        const auto is = [name](std::string_view want) {
            return name.size() == want.size() && std::equal(name.begin(), name.end(), want.begin(), [](char a, char b) {
                       return std::tolower(static_cast<unsigned char>(a)) == b;
                   });
        };
        lengths += is("content-length");
        codings += is("transfer-encoding");
        line = end + 1;
    }
    return lengths <= 1 && (lengths == 0 || codings == 0);
}

// The request line and headers as they come, read into a buffer that
// holds them whole (the library then reads them a byte at a time from
// it), refusing a line or a whole longer than the bounds as soon as it is,
// without waiting for its end.
class HeadReader {
public:
    // Takes what was read, and says what it all comes to.
    Head take(const char* bytes, std::size_t size) {
        held_.append(bytes, size);
        for (; scanned_ < held_.size(); ++scanned_) {
            if (held_[scanned_] != '\n') continue;
            const std::size_t length = scanned_ - line_;
            if (length > kMostLine) return line_ == 0 ? Head::long_request_line : Head::long_header_line;
            if (line_ > 0 && (length == 0 || (length == 1 && held_[line_] == '\r')))
                return one_length(std::string_view(held_).substr(0, line_)) ? Head::whole : Head::conflicting_lengths;
            line_ = scanned_ + 1;
        }
        if (held_.size() - line_ > kMostLine) return line_ == 0 ? Head::long_request_line : Head::long_header_line;
        if (held_.size() >= kMostHead) return Head::too_long;
        return Head::partial;
    }
    // Room for the next read.
    std::size_t room() const { return kMostHead - held_.size(); }
    std::string release() { return std::move(held_); }

private:
    std::string held_;
    std::size_t scanned_ = 0, line_ = 0;  // where the line being read begins
};

using Tls = std::unique_ptr<SSL, decltype(&SSL_free)>;

// One connection, plain or over TLS, its request line and headers read
// already.
class Connection : public httplib::Stream {
public:
    Connection(int fd, SSL* tls, std::string head) : fd_(fd), tls_(tls), buffer_(std::move(head)) {}
    bool is_readable() const override {
        return at_ < buffer_.size() || (tls_ && SSL_pending(tls_) > 0) || wait(POLLIN);
    }
    bool is_writable() const override { return wait(POLLOUT); }
    ssize_t read(char* into, std::size_t size) override {
        if (at_ == buffer_.size()) {
            at_ = 0;
            buffer_.resize(16 << 10);
            const ssize_t got = receive(buffer_.data(), buffer_.size());
            buffer_.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
            if (got <= 0) return got;
        }
        const std::size_t n = std::min(size, buffer_.size() - at_);
        std::memcpy(into, buffer_.data() + at_, n);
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
    std::string buffer_;
    std::size_t at_ = 0;
};

// An answer written here, for what the library never sees.
void answer(Connection& connection, const std::string& status, const std::string& text) {
    const std::string answer = "HTTP/1.1 " + status +
                               "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(text.size()) +
                               "\r\nConnection: close\r\n\r\n" + text;
    for (std::size_t sent = 0; sent < answer.size();) {
        const ssize_t n = connection.write(answer.data() + sent, answer.size() - sent);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

// The answer to a request line or headers beyond the bounds, or whose
// lengths disagree.
void refuse_head(Connection& connection, Head head) {
    switch (head) {
    case Head::long_request_line:
        return answer(connection, "414 URI Too Long",
                      "Request line longer than " + std::to_string(kMostLine) + " bytes\n");
    case Head::long_header_line:
        return answer(connection, "431 Request Header Fields Too Large",
                      "Header line longer than " + std::to_string(kMostLine) + " bytes\n");
    case Head::conflicting_lengths:
        return answer(connection, "400 Bad Request",
                      "The body's length told twice, or with a transfer coding: refused\n");
    default:
        return answer(connection, "431 Request Header Fields Too Large",
                      "Headers longer than " + std::to_string(kMostHead) + " bytes\n");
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

void set_blocking(int fd, bool blocking) {
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

bool loopback(const in_addr& address) { return (ntohl(address.s_addr) >> 24) == 127; }

Peer peer_of(int fd, bool inside) {
    sockaddr_storage where{};
    socklen_t size = sizeof where;
    char text[INET6_ADDRSTRLEN] = "";
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&where), &size) != 0) return {};
    const void* address = where.ss_family == AF_INET6
                              ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6&>(where).sin6_addr)
                              : &reinterpret_cast<sockaddr_in&>(where).sin_addr;
    inet_ntop(where.ss_family, address, text, sizeof text);
    // Inside a router, the kernel's tables of this process's network are
    // not the router's.
    return {.address = text, .uid = inside ? std::nullopt : loopback_peer_uid(fd)};
}

}  // namespace

// Where every connection of a server goes once accepted: one thread watches
// those whose request line and headers are not in yet; a worker serves each
// of the others, the clients taking turns.
class Gate : public httplib::TaskQueue {
public:
    explicit Gate(WebServer& server) : server_(server), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        server_.gate_ = this;
        watcher_ = std::thread([this] { watch(); });
    }
    ~Gate() override {
        server_.gate_ = nullptr;
        close(wake_);
    }
    // The library's loop accepts, and its job hands the connection to
    // take() at once: accepting never waits for a worker.
    void enqueue(std::function<void()> job) override { job(); }
    // The server stops: connections still waiting for their headers are
    // closed, and those with a request in still get their answers.
    void shutdown() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake();
        watcher_.join();
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return held_.empty(); });
    }

    void take(int fd) {
        Entry entry;
        entry.fd = fd;
        entry.peer = peer_of(fd, server_.inside());
        entry.client = entry.peer.uid ? "uid " + std::to_string(*entry.peer.uid) : "address " + entry.peer.address;
        entry.admitted = !server_.admit_ || server_.admit_(entry.peer);
        entry.until = Clock::now() + server_.limits_.header_time;
        if (server_.tls_) {
            entry.tls.reset(SSL_new(server_.tls_));
            if (!entry.tls || SSL_set_fd(entry.tls.get(), fd) != 1) return (void)close(fd);
        }
        set_blocking(fd, false);
        {
            std::lock_guard lock(mutex_);
            arrived_.push_back(std::move(entry));
        }
        wake();
    }

private:
    struct Entry {
        int fd = -1;
        Peer peer;
        std::string client;
        bool admitted = true;
        Clock::time_point until;
        Tls tls{nullptr, SSL_free};
        bool handshaken = false;
        short wants = POLLIN;
        HeadReader reader;
        Head head = Head::partial;
    };

    void wake() {
        const std::uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
    }

    // The one thread that waits for every connection's request line and
    // headers, so that a client that sends them slowly, or never, holds
    // a descriptor and no worker.
    void watch() {
        std::vector<Entry> waiting;  // the longest waiting first
        for (;;) {
            std::vector<pollfd> watched{{wake_, POLLIN, 0}};
            auto next = Clock::now() + std::chrono::hours(1);
            for (const Entry& entry : waiting) {
                watched.push_back({entry.fd, entry.wants, 0});
                next = std::min(next, entry.until);
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
            if (poll(watched.data(), watched.size(), static_cast<int>(std::max<long long>(left, 0)) + 1) < 0 &&
                errno != EINTR)
                continue;
            std::vector<Entry> kept;
            const auto now = Clock::now();
            for (std::size_t i = 0; i < waiting.size(); ++i) {
                Entry& entry = waiting[i];
                if (watched[i + 1].revents && read_head(entry)) {
                    if (entry.head != Head::partial) {
                        ready(std::move(entry));
                        continue;
                    }
                    if (entry.until > now) {
                        kept.push_back(std::move(entry));
                        continue;
                    }
                } else if (!watched[i + 1].revents && entry.until > now) {
                    kept.push_back(std::move(entry));
                    continue;
                }
                drop(entry);
            }
            waiting = std::move(kept);
            std::vector<Entry> arrived;
            bool stopping;
            {
                std::lock_guard lock(mutex_);
                std::uint64_t count;
                (void)!::read(wake_, &count, sizeof count);
                arrived.swap(arrived_);
                stopping = stopping_;
            }
            for (Entry& entry : arrived) admit(waiting, std::move(entry));
            if (stopping) {
                for (Entry& entry : waiting) drop(entry);
                return;
            }
        }
    }

    // A newcomer over its client's share, or over all, takes the place of
    // the one of them that has waited longest for its headers, or else for
    // a worker: a client's own slow connections do not keep out its next
    // one, and another client's never. With none such, it is closed.
    void admit(std::vector<Entry>& waiting, Entry entry) {
        std::lock_guard lock(mutex_);
        const bool over_mine = held_[entry.client] >= kMostClientConnections, over_all = total_ >= kMostConnections;
        if (over_mine || over_all) {
            const auto theirs = [&](const Entry& one) { return !over_mine || one.client == entry.client; };
            if (!evict(waiting, theirs) && !evict(queued_, theirs)) {
                if (held_[entry.client] == 0) held_.erase(entry.client);
                return (void)close(entry.fd);
            }
        }
        ++held_[entry.client];
        ++total_;
        waiting.push_back(std::move(entry));
    }
    template <class Entries, class Which>
    bool evict(Entries& entries, Which which) {
        const auto oldest = std::find_if(entries.begin(), entries.end(), which);
        if (oldest == entries.end()) return false;
        release_locked(oldest->client);
        close(oldest->fd);
        entries.erase(oldest);
        return true;
    }

    // Reads what has come, and goes on with the TLS handshake first;
    // false when the connection failed or closed.
    bool read_head(Entry& entry) {
        SSL* tls = entry.tls.get();
        if (tls && !entry.handshaken) {
            const int done = SSL_accept(tls);
            if (done != 1) return wants(entry, SSL_get_error(tls, done));
            entry.handshaken = true;
        }
        for (;;) {
            char chunk[4096];
            const std::size_t size = std::min(sizeof chunk, entry.reader.room());
            if (tls) {
                const int got = SSL_read(tls, chunk, static_cast<int>(size));
                if (got <= 0) return wants(entry, SSL_get_error(tls, got));
                entry.head = entry.reader.take(chunk, static_cast<std::size_t>(got));
            } else {
                const ssize_t got = recv(entry.fd, chunk, size, 0);
                if (got < 0 && (errno == EAGAIN || errno == EINTR)) return entry.wants = POLLIN, true;
                if (got <= 0) return false;
                entry.head = entry.reader.take(chunk, static_cast<std::size_t>(got));
            }
            if (entry.head != Head::partial) return true;
        }
    }
    static bool wants(Entry& entry, int error) {
        entry.wants = error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
        return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
    }

    void drop(Entry& entry) {
        close(entry.fd);
        std::lock_guard lock(mutex_);
        release_locked(entry.client);
    }
    void release_locked(const std::string& client) {
        if (--held_[client] == 0) held_.erase(client);
        --total_;
        changed_.notify_all();
    }

    // Its headers in, a connection is served as soon as a worker is free
    // and its client has fewer than its share at work.
    void ready(Entry entry) {
        std::lock_guard lock(mutex_);
        queued_.push_back(std::move(entry));
        dispatch_locked();
    }
    void dispatch_locked() {
        while (working_ < kMostWorkers) {
            const auto next = std::find_if(queued_.begin(), queued_.end(), [this](const Entry& entry) {
                return at_work_[entry.client] < kMostClientWorkers;
            });
            if (next == queued_.end()) return;
            ++working_;
            ++at_work_[next->client];
            std::thread([this, entry = std::move(*next)]() mutable { work(std::move(entry)); }).detach();
            queued_.erase(next);
        }
    }
    void work(Entry entry) {
        serve(entry);
        std::lock_guard lock(mutex_);
        --working_;
        if (--at_work_[entry.client] == 0) at_work_.erase(entry.client);
        release_locked(entry.client);
        dispatch_locked();
    }

    // One request under the time limits.
    void serve(Entry& entry) {
        const int fd = entry.fd;
        set_blocking(fd, true);
        current_connection = deadlines().add(fd, Clock::now() + server_.limits_.header_time);
        Connection connection(fd, entry.tls.get(), entry.reader.release());
        bool served = true;
        if (!entry.admitted)
            answer(connection, "403 Forbidden", server_.refusal_);
        else if (entry.head != Head::whole)
            refuse_head(connection, entry.head);
        else {
            bool closed = false;
            served = server_.process_request(connection, true, closed, [](httplib::Request&) {});
        }
        if (entry.tls && served) SSL_shutdown(entry.tls.get());
        if (after_the_answer) std::exchange(after_the_answer, nullptr)();
        linger(fd);
        deadlines().remove(current_connection);
        close(fd);
    }

    WebServer& server_;
    const int wake_;
    std::thread watcher_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::vector<Entry> arrived_;
    std::deque<Entry> queued_;
    std::map<std::string, std::size_t> held_, at_work_;  // by client
    std::size_t total_ = 0, working_ = 0;
};

WebServer::WebServer(const Limits& limits, SSL_CTX* tls) : limits_(limits), tls_(tls) {
    new_task_queue = [this] { return new Gate(*this); };
}

int WebServer::listen_on(const std::string& address, int port) {
    const int bound = port == 0 ? bind_to_any_port(address) : bind_to_port(address, port) ? port : -1;
    return bound > 0 && ::listen(svr_sock_, SOMAXCONN) == 0 ? bound : -1;
}

void WebServer::body_begins() const { deadlines().move(current_connection, Clock::now() + limits_.body_time); }

void WebServer::stream_begins() const { deadlines().move(current_connection, Clock::time_point::max()); }

void WebServer::after_answer(std::function<void()> action) const { after_the_answer = std::move(action); }

// Called by the library's loop for each connection it accepts.
bool WebServer::process_and_close_socket(int fd) {
    if (gate_)
        gate_->take(fd);
    else
        close(fd);
    return true;
}

std::optional<uid_t> loopback_peer_uid(int fd) {
    sockaddr_storage local{}, peer{};
    socklen_t local_size = sizeof local, peer_size = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0 || local.ss_family != peer.ss_family)
        return std::nullopt;
    // The peer's socket, found by its own end first: its source is our
    // destination.
    inet_diag_req_v2 asked{};
    asked.sdiag_protocol = IPPROTO_TCP;
    asked.idiag_states = ~0u;
    asked.id.idiag_cookie[0] = asked.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (peer.ss_family == AF_INET) {
        const auto& from = reinterpret_cast<const sockaddr_in&>(peer);
        const auto& to = reinterpret_cast<const sockaddr_in&>(local);
        if (!loopback(from.sin_addr)) return std::nullopt;
        asked.sdiag_family = AF_INET;
        asked.id.idiag_sport = from.sin_port;
        asked.id.idiag_dport = to.sin_port;
        std::memcpy(asked.id.idiag_src, &from.sin_addr, sizeof from.sin_addr);
        std::memcpy(asked.id.idiag_dst, &to.sin_addr, sizeof to.sin_addr);
    } else if (peer.ss_family == AF_INET6) {
        const auto& from = reinterpret_cast<const sockaddr_in6&>(peer);
        const auto& to = reinterpret_cast<const sockaddr_in6&>(local);
        if (!IN6_IS_ADDR_LOOPBACK(&from.sin6_addr)) return std::nullopt;
        asked.sdiag_family = AF_INET6;
        asked.id.idiag_sport = from.sin6_port;
        asked.id.idiag_dport = to.sin6_port;
        std::memcpy(asked.id.idiag_src, &from.sin6_addr, sizeof from.sin6_addr);
        std::memcpy(asked.id.idiag_dst, &to.sin6_addr, sizeof to.sin6_addr);
    } else {
        return std::nullopt;
    }
    const int diag = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (diag < 0) return std::nullopt;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 asked;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.asked = asked;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    alignas(nlmsghdr) char reply[8192];
    ssize_t got = -1;
    if (sendto(diag, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
        static_cast<ssize_t>(sizeof request)) {
        pollfd watched{diag, POLLIN, 0};
        if (poll(&watched, 1, 1000) > 0) got = recv(diag, reply, sizeof reply, MSG_DONTWAIT);
    }
    close(diag);
    int left = static_cast<int>(got);
    for (auto* header = reinterpret_cast<nlmsghdr*>(reply); got > 0 && NLMSG_OK(header, left);
         header = NLMSG_NEXT(header, left)) {
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
            continue;
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
        if (found->id.idiag_sport == asked.id.idiag_sport && found->id.idiag_dport == asked.id.idiag_dport &&
            std::memcmp(found->id.idiag_src, asked.id.idiag_src, sizeof asked.id.idiag_src) == 0 &&
            std::memcmp(found->id.idiag_dst, asked.id.idiag_dst, sizeof asked.id.idiag_dst) == 0)
            return found->idiag_uid;
    }
    return std::nullopt;
}

void reuse_address(int fd) {
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

}  // namespace web

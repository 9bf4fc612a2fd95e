#include "monitor.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include "client.h"
#include "layout.hpp"
#include "server.hpp"

namespace web {

namespace {

// A request holds an Authorization header, which the HTTP half bounds.
constexpr std::size_t kMostRequest = kMostLine + 256;
// Uploads in progress at once: as many as both servers' workers.
constexpr std::size_t kMostUploads = 512;
// Logins from one address that may fail before the next waits, how long it
// waits after each failure from then on, when the failures are forgotten,
// and how many addresses are remembered.
constexpr int kFreeFailures = 5;
constexpr auto kLoginPause = std::chrono::seconds(10);
constexpr auto kForgotten = std::chrono::minutes(15);
constexpr std::size_t kMostSources = 4096;

// A message is one datagram: a letter for the call and its text, and for
// an upload started, its file's descriptor alongside.
bool send_message(int socket, const std::string& text, int fd = -1) {
    iovec part{const_cast<char*>(text.data()), text.size()};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (fd >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    }
    while (sendmsg(socket, &message, MSG_NOSIGNAL) < 0)
        if (errno != EINTR) return false;
    return true;
}

// The next message, cut to nothing when it is longer than a request may be;
// nullopt once the other side has gone.
std::optional<std::string> receive_message(int socket, int* fd) {
    char text[kMostRequest];
    iovec part{text, sizeof text};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got;
    while ((got = recvmsg(socket, &message, MSG_CMSG_CLOEXEC)) < 0)
        if (errno != EINTR) return std::nullopt;
    if (got == 0) return std::nullopt;
    const cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (header && header->cmsg_type == SCM_RIGHTS) {
        int received = -1;
        std::memcpy(&received, CMSG_DATA(header), sizeof received);
        if (fd)
            *fd = received;
        else
            close(received);
    }
    if (message.msg_flags & MSG_TRUNC) return std::string();
    return std::string(text, static_cast<std::size_t>(got));
}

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

// An address as the log shows it: the HTTP half's word, so cut to what an
// address is made of.
std::string printable_address(std::string_view text) {
    std::string out;
    for (const char c : text.substr(0, 64))
        out += std::isxdigit(static_cast<unsigned char>(c)) || c == '.' || c == ':' ? c : '?';
    return out.empty() ? "?" : out;
}

// The logins that failed, by the client's address, in bounded memory.
class Failures {
public:
    using Clock = std::chrono::steady_clock;
    // How long a login from `source` must wait yet; zero when it may be checked.
    long wait_seconds(const std::string& source, Clock::time_point now) const {
        const auto found = by_source_.find(source);
        if (found == by_source_.end() || found->second.count < kFreeFailures) return 0;
        const auto left = found->second.last + kLoginPause - now;
        return left <= Clock::duration::zero() ? 0 : std::chrono::ceil<std::chrono::seconds>(left).count();
    }
    // One more failure from `source`: how many in a row.
    int failed(const std::string& source, Clock::time_point now) {
        if (by_source_.size() >= kMostSources && !by_source_.contains(source)) make_room(now);
        Entry& entry = by_source_[source];
        if (now - entry.last >= kForgotten) entry.count = 0;
        entry.last = now;
        return ++entry.count;
    }
    void succeeded(const std::string& source) { by_source_.erase(source); }

private:
    struct Entry {
        int count = 0;
        Clock::time_point last{};
    };
    // The forgotten go first; if none is, the one that failed longest ago.
    void make_room(Clock::time_point now) {
        std::erase_if(by_source_, [now](const auto& entry) { return now - entry.second.last >= kForgotten; });
        if (by_source_.size() < kMostSources) return;
        by_source_.erase(std::min_element(by_source_.begin(), by_source_.end(),
                                          [](const auto& a, const auto& b) { return a.second.last < b.second.last; }));
    }
    std::map<std::string, Entry> by_source_;
};

// The monitor's own state: the uploads it started and not yet ended.
class Served {
public:
    Served(int router, const lab::RootDir& root) : router_(router), root_(root) {}
    // The answer to one request: '+' and its text, or '-' and why not.
    std::string answer(std::string_view request, int& fd);

private:
    struct Upload {
        lab::RootDir::Writer file;
        std::string page;
    };
    bool authorized(const std::string& header) const;
    std::string login(std::string_view source, const std::string& authorization);
    std::string start(std::string_view page, std::string_view source, const std::string& authorization, int& fd);
    std::string keep(std::uint64_t id, bool later);
    void reboot(std::uint64_t id);

    int router_;
    const lab::RootDir& root_;
    std::map<std::uint64_t, Upload> uploads_;
    std::set<std::uint64_t> reboots_;  // of firmware images kept, left for later
    std::uint64_t last_ = 0;
    Failures failures_;
};

// Whether the header carries the router's own user and password, which
// zvlab add gave it; what the lab's store believes them to be may differ.
// Credentials that are missing, empty or unreadable let nobody in.
bool Served::authorized(const std::string& header) const {
    if (header.rfind("Basic ", 0) != 0) return false;
    const std::string credentials = decode_base64(header.substr(6));
    const std::size_t colon = credentials.find(':');
    if (colon == std::string::npos) return false;
    const auto user = root_.read_file(lab::in_router::kWebUser), pass = root_.read_file(lab::in_router::kWebPass);
    for (const auto* read : {&user, &pass})
        if (!*read) return std::fprintf(stderr, "zvweb: %s\n", read->why().c_str()), false;
    if (user->empty() || pass->empty()) return false;
    // Both compared whole, whatever the first gives.
    const bool user_ok = same(credentials.substr(0, colon), *user);
    const bool pass_ok = same(credentials.substr(colon + 1), *pass);
    return user_ok && pass_ok;
}

// A login from `source`: "+", "-Unauthorized", or "-wait <seconds>" for a
// source whose logins failed too often, which is not checked meanwhile.
// A request without credentials (a browser's first) is no failure.
std::string Served::login(std::string_view source, const std::string& authorization) {
    const std::string from = printable_address(source);
    const auto now = Failures::Clock::now();
    if (const long wait = failures_.wait_seconds(from, now); wait > 0) return "-wait " + std::to_string(wait);
    if (authorized(authorization)) return failures_.succeeded(from), "+";
    if (authorization.empty()) return "-Unauthorized";
    const int count = failures_.failed(from, now);
    std::fprintf(stderr, "zvweb: router %d: a failed login from %s\n", router_, from.c_str());
    if (count >= kFreeFailures)
        std::fprintf(stderr, "zvweb: router %d: %d failed logins in a row from %s: its next waits %lld s\n", router_,
                     count, from.c_str(), static_cast<long long>(kLoginPause.count()));
    return "-Unauthorized";
}

std::string Served::start(std::string_view page, std::string_view source, const std::string& authorization, int& fd) {
    if (std::find(std::begin(kUploadPages), std::end(kUploadPages), page) == std::end(kUploadPages))
        return "-no such page";
    if (const std::string checked = login(source, authorization); checked != "+") return checked;
    if (uploads_.size() >= kMostUploads) return "-too many uploads at once";
    auto file = root_.start_file(lab::in_router::upload(std::string(page)), lab::Owner::router);
    if (!file) return "-" + file.why();
    fd = file->fd();
    uploads_.emplace(++last_, Upload{std::move(*file), std::string(page)});
    return "+" + std::to_string(last_);
}

// A firmware image reboots the router. One that came through the router's
// own interface is answered first, while that interface is still there.
std::string Served::keep(std::uint64_t id, bool later) {
    const auto found = uploads_.find(id);
    if (found == uploads_.end()) return "-no such upload";
    Upload upload = std::move(found->second);
    uploads_.erase(found);
    if (const lab::Status kept = upload.file.commit(); !kept) return "-" + kept.why();
    if (upload.page == "update_exec") {
        reboots_.insert(id);
        if (!later) reboot(id);
    }
    return "+";
}

// Only for a firmware image kept, and once.
void Served::reboot(std::uint64_t id) {
    if (reboots_.erase(id) == 0) return;
    zv_reply reply;
    if (zv_call(zv_op_lab, router_, zv_lab_reboot, -1, nullptr, &reply) != 0 || reply.result != 0)
        std::fprintf(stderr, "zvweb: cannot reboot router %d: %s\n", router_, reply.payload);
}

std::string Served::answer(std::string_view request, int& fd) {
    if (request.empty()) return "-no such request";
    const std::string_view text = request.substr(1);
    switch (request[0]) {
    case 'A': {
        const std::size_t end = text.find('\0');
        if (end == std::string_view::npos) return "-no such request";
        return login(text.substr(0, end), std::string(text.substr(end + 1)));
    }
    case 'S': {
        const std::size_t page_end = text.find('\0');
        const std::size_t source_end = text.find('\0', page_end == std::string_view::npos ? 0 : page_end + 1);
        if (source_end == std::string_view::npos) return "-no such request";
        return start(text.substr(0, page_end), text.substr(page_end + 1, source_end - page_end - 1),
                     std::string(text.substr(source_end + 1)), fd);
    }
    case 'K':
    case 'L': return keep(std::strtoull(std::string(text).c_str(), nullptr, 10), request[0] == 'L');
    case 'R': return reboot(std::strtoull(std::string(text).c_str(), nullptr, 10)), "+";
    case 'D': return uploads_.erase(std::strtoull(std::string(text).c_str(), nullptr, 10)), "+";
    default: return "-no such request";
    }
}

}  // namespace

// A failed call reads as a refusal: without the monitor nothing is let in.
std::string Monitor::call(const std::string& request, int* fd) {
    std::lock_guard lock(mutex_);
    if (!send_message(socket_, request)) return "-the web interface's monitor has gone";
    return receive_message(socket_, fd).value_or("-the web interface's monitor has gone");
}

Monitor::Login Monitor::login(const std::string& source, const std::string& authorization) {
    const std::string reply = call("A" + source + '\0' + authorization);
    if (reply.starts_with("-wait ")) return {false, std::max(1L, std::atol(reply.c_str() + 6))};
    return {reply == "+", 0};
}

Monitor::Upload Monitor::start(const std::string& page, const std::string& source, const std::string& authorization) {
    Upload upload;
    const std::string reply = call("S" + page + '\0' + source + '\0' + authorization, &upload.fd);
    if (reply.starts_with('+') && upload.fd >= 0)
        return upload.id = std::strtoull(reply.c_str() + 1, nullptr, 10), upload;
    if (upload.fd >= 0) close(upload.fd), upload.fd = -1;
    upload.why = reply.empty() ? "no answer" : reply.substr(1);
    return upload;
}

std::string Monitor::keep(std::uint64_t id, bool later) {
    const std::string reply = call((later ? "L" : "K") + std::to_string(id));
    return reply == "+" ? "" : reply.substr(std::min<std::size_t>(1, reply.size()));
}

void Monitor::drop(std::uint64_t id) { call("D" + std::to_string(id)); }

void Monitor::reboot(std::uint64_t id) { call("R" + std::to_string(id)); }

void serve_monitor(int socket, int router, const lab::RootDir& root) {
    Served served(router, root);
    for (;;) {
        int ignored = -1;
        const auto request = receive_message(socket, &ignored);
        if (ignored >= 0) close(ignored);
        if (!request) return;  // the HTTP half has gone
        int fd = -1;
        const std::string reply = served.answer(*request, fd);
        if (!send_message(socket, reply, fd)) return;
    }
}

}  // namespace web

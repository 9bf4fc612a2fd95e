#include "server.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "codec.h"

namespace lab {
namespace {

// A client has this long to send its request once connected.
constexpr int kRequestReadSeconds = 10;
// Workers serve one request each at a time, and a request may run as long
// as its time limit: enough for every caller of a busy lab at once. Past
// this many, connections wait in the listen queue for a worker.
constexpr std::size_t kMostWorkers = 512;
// Idle workers kept waiting for the next connections.
constexpr std::size_t kSpareWorkers = 16;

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

// Reads the request: its header, the descriptors that come with it, its text.
bool read_request(int fd, Request& request) {
    iovec part{&request.header, sizeof request.header};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    zv_fd_room room;
    zv_expect_fds(&message, &room);
    ssize_t got;
    while ((got = recvmsg(fd, &message, MSG_CMSG_CLOEXEC | MSG_WAITALL)) < 0 && errno == EINTR) {
    }
    if (got <= 0) return false;
    zv_take_fds(&message, request.fds.data(), &request.fd_count, request.fds.size());
    const auto have = static_cast<std::size_t>(got);
    if (have < sizeof request.header &&
        !read_all(fd, reinterpret_cast<char*>(&request.header) + have, sizeof request.header - have))
        return false;
    const std::uint32_t length = request.header.length;
    if (request.header.version != ZV_WIRE_VERSION || (length != ZV_WIRE_NULL && length > ZV_WIRE_MAX_TEXT))
        return false;
    if (length == ZV_WIRE_NULL) return true;
    request.text.emplace(length, '\0');
    return read_all(fd, request.text->data(), length);
}

}  // namespace

bool send_reply(int fd, const Reply& reply) {
    const zv_wire_reply header = zv_reply_header(reply.result, reply.count, reply.text.size());
    std::string message(reinterpret_cast<const char*>(&header), sizeof header);
    message.append(reply.text, 0, header.length);
    for (std::size_t sent = 0; sent < message.size();) {
        const ssize_t n = send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

bool receive_reply(int fd, Reply& reply) {
    zv_wire_reply header{};
    if (!read_all(fd, &header, sizeof header) || !zv_reply_header_valid(&header)) return false;
    reply = Reply{.result = header.result, .count = header.count, .text = std::string(header.length, '\0')};
    return read_all(fd, reply.text.data(), header.length);
}

namespace {

// The lab is its owner's alone: root too is refused, unless root owns it.
bool from_the_owner(int client) {
    ucred peer{};
    socklen_t size = sizeof peer;
    return getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == geteuid();
}

}  // namespace

Result<std::unique_ptr<Server>> Server::listen(const std::string& path) {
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
    struct stat bound {};
    const bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    chmod(name.c_str(), 0600) == 0 && ::listen(fd, SOMAXCONN) == 0 && stat(name.c_str(), &bound) == 0;
    const std::string why = ok ? "" : "cannot listen on " + path + ": " + std::strerror(errno);
    if (dir >= 0) close(dir);
    if (!ok) {
        if (fd >= 0) close(fd);
        return Failure{why};
    }
    return std::unique_ptr<Server>(new Server(path, fd, bound.st_ino));
}

Server::~Server() {
    stop();
    // Workers hold this object: it goes only after the last has ended.
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [this] { return workers_ == 0; });
    close(listener_);
}

void Server::serve(Handler handler) {
    handler_ = std::move(handler);
    std::lock_guard guard(mutex_);
    ++workers_;
    std::thread(&Server::work, this).detach();
}

void Server::stop() {
    {
        std::lock_guard guard(mutex_);
        if (stopping_) return;
        stopping_ = true;
    }
    if (still_there()) unlink(path_.c_str());
    shutdown(listener_, SHUT_RDWR);  // the workers waiting in accept() end
}

bool Server::still_there() const {
    struct stat info {};
    return stat(path_.c_str(), &info) == 0 && info.st_ino == inode_;
}

std::chrono::steady_clock::duration Server::idle() const {
    std::lock_guard guard(mutex_);
    return std::chrono::steady_clock::now() - last_request_;
}

// Workers wait in accept() themselves, so that a connection wakes the one
// that serves it. While there are fewer than kMostWorkers, one always
// waits: the worker that takes the last waiting place starts another, and
// a worker that finds enough others waiting ends.
void Server::work() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        ++waiting_;
        lock.unlock();
        const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        const int error = errno;
        lock.lock();
        --waiting_;
        if (waiting_ == 0 && workers_ < kMostWorkers && !stopping_) {
            ++workers_;
            std::thread(&Server::work, this).detach();
        }
        if (client < 0) {
            // No descriptor or memory for it now: requests being answered give theirs back.
            if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
                lock.unlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                lock.lock();
            }
            continue;
        }
        lock.unlock();
        answer(client);
        lock.lock();
        last_request_ = std::chrono::steady_clock::now();
        if (waiting_ >= kSpareWorkers) break;
    }
    --workers_;
    ended_.notify_all();
}

void Server::answer(int client) {
    if (!from_the_owner(client)) return (void)close(client);
    const timeval patience{kRequestReadSeconds, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    Request request;
    if (read_request(client, request)) {
        const Reply reply = handler_(request, client);
        if (!reply.abandoned && !reply.handed_off) send_reply(client, reply);
    }
    close(client);
}

}  // namespace lab

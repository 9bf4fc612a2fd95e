// What the lab service and a simulated router's init say to each other,
// one message a datagram over a SOCK_SEQPACKET pair: the service hands the
// router a caller's request to run a command (the caller's connection goes
// along as a descriptor, and the router answers the caller itself), asks it
// to run an interactive shell on the pseudo-terminal that goes along, or to
// end one; the router says when it is ready, how each request it answered
// ended (for the request log), and when an interactive shell exited. The
// same messages carry descriptors between the service and the lab's other
// programs: the sockets zvnet listen makes inside a router, handed on to
// the router's web interface.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <unistd.h>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "codec.h"

namespace lab::channel {

enum Type : std::uint8_t {
    ready = 1,     // router: set up, takes commands
    failed = 2,    // router: could not be set up; text says why
    serve = 3,     // service: run text with sh -c for the caller whose connection goes along, within timeout
                   // seconds (0: no limit), and answer it at most limit bytes of the output
    end = 4,       // service: end the processes of request id
    exited = 5,    // router: the shell of request id could not be started (status -1)
    shell = 6,     // service: an interactive shell on the descriptors sent along: its terminal, then where its status
                   // goes
    listen = 7,    // web interface: where it listens (text: its address and ports); service: serve on the listening
                   // sockets sent along, in place of those it had (none: serve inside the router no more)
    stopping = 8,  // service: the router's interfaces are about to go; web interface: the answers that had to go
                   // out through them first have gone
    finished = 9,  // router: request id was answered with status (text: why, when negative), or abandoned
};

// The most descriptors a message carries.
constexpr std::size_t kMaxDescriptors = ZV_WIRE_MAX_FDS;

struct Descriptors {
    int fd[kMaxDescriptors] = {-1, -1, -1, -1};
    std::size_t count = 0;
    void close_all() {
        for (std::size_t i = 0; i < count; ++i) ::close(fd[i]);
        count = 0;
    }
};

struct Header {
    Type type;
    std::uint64_t id;
    std::int32_t status;
    std::int32_t timeout = 0;
    std::uint32_t limit = 0;
    bool abandoned = false;  // the caller went away first
};

// The longest message: a header and a command.
constexpr std::size_t kMaxMessage = sizeof(Header) + 64 * 1024;

// Sends one message, with the descriptors given; `flags` as sendmsg takes
// them (MSG_DONTWAIT: false with EAGAIN rather than wait for room).
inline bool send(int socket, Header header, const std::string& text = "", const int* fds = nullptr,
                 std::size_t count = 0, int flags = 0) {
    // Field by field into zeros: the padding carries nothing of the sender's memory.
    unsigned char raw[sizeof(Header)] = {};
    const auto put = [&raw](std::size_t at, const auto& field) { std::memcpy(raw + at, &field, sizeof field); };
    put(offsetof(Header, type), header.type);
    put(offsetof(Header, id), header.id);
    put(offsetof(Header, status), header.status);
    put(offsetof(Header, timeout), header.timeout);
    put(offsetof(Header, limit), header.limit);
    put(offsetof(Header, abandoned), header.abandoned);
    iovec parts[2] = {{raw, sizeof raw}, {const_cast<char*>(text.data()), text.size()}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = text.empty() ? 1 : 2;
    zv_fd_room room;
    zv_attach_fds(&message, &room, fds, count);
    for (;;) {
        const ssize_t sent = sendmsg(socket, &message, MSG_NOSIGNAL | flags);
        if (sent >= 0) return true;
        if (errno != EINTR) return false;
    }
}

// Receives one message: 1 when one came, 0 at the end of the channel, -1
// on an error. The descriptors that came along are in fds.
inline int receive(int socket, Header& header, std::string& text, Descriptors& fds) {
    thread_local std::string buffer(kMaxMessage, '\0');  // made once: each message would clear 64 KiB
    iovec part{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    zv_fd_room room;
    zv_expect_fds(&message, &room);
    fds.count = 0;
    ssize_t got;
    while ((got = recvmsg(socket, &message, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    if (got >= 0) zv_take_fds(&message, fds.fd, &fds.count, kMaxDescriptors);
    if (got <= 0) return static_cast<int>(got);
    if (static_cast<std::size_t>(got) < sizeof header) return -1;
    std::memcpy(&header, buffer.data(), sizeof header);
    text.assign(buffer.data() + sizeof header, static_cast<std::size_t>(got) - sizeof header);
    return 1;
}

}  // namespace lab::channel

// What the lab service and a simulated router's init say to each other,
// one message a datagram over a SOCK_SEQPACKET pair: the service asks the
// router to run a command (the output pipe goes along as a descriptor) or
// to end one; the router says when it is ready and when a command exited.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace lab::channel {

enum Type : std::uint8_t {
    ready = 1,   // router: set up, takes commands
    failed = 2,  // router: could not be set up; text says why
    run = 3,     // service: run text with /bin/sh -c, output to the descriptor sent along
    end = 4,     // service: end the processes of request id
    exited = 5,  // router: the shell of request id exited with status
};

struct Header {
    Type type;
    std::uint64_t id;
    std::int32_t status;
};

// The longest message: a header and a command.
constexpr std::size_t kMaxMessage = sizeof(Header) + 64 * 1024;

// Sends one message, with a descriptor when fd >= 0.
inline bool send(int socket, Header header, const std::string& text = "", int fd = -1) {
    iovec parts[2] = {{&header, sizeof header}, {const_cast<char*>(text.data()), text.size()}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = text.empty() ? 1 : 2;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (fd >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* attached = CMSG_FIRSTHDR(&message);
        attached->cmsg_level = SOL_SOCKET;
        attached->cmsg_type = SCM_RIGHTS;
        attached->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(attached), &fd, sizeof fd);
    }
    for (;;) {
        const ssize_t sent = sendmsg(socket, &message, MSG_NOSIGNAL);
        if (sent >= 0) return true;
        if (errno != EINTR) return false;
    }
}

// Receives one message: 1 when one came, 0 at the end of the channel, -1
// on an error. A descriptor that came along is in fd, else fd is -1.
inline int receive(int socket, Header& header, std::string& text, int& fd) {
    std::string buffer(kMaxMessage, '\0');
    iovec part{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    fd = -1;
    ssize_t got;
    while ((got = recvmsg(socket, &message, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    for (cmsghdr* attached = CMSG_FIRSTHDR(&message); got >= 0 && attached; attached = CMSG_NXTHDR(&message, attached))
        if (attached->cmsg_level == SOL_SOCKET && attached->cmsg_type == SCM_RIGHTS)
            std::memcpy(&fd, CMSG_DATA(attached), sizeof fd);
    if (got <= 0) return static_cast<int>(got);
    if (static_cast<std::size_t>(got) < sizeof header) return -1;
    std::memcpy(&header, buffer.data(), sizeof header);
    text.assign(buffer.data() + sizeof header, static_cast<std::size_t>(got) - sizeof header);
    return 1;
}

}  // namespace lab::channel

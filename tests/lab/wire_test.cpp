// The lab's wire codecs: each thing encoded and decoded again is what it was.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "channel.hpp"
#include "codec.h"
#include "record.hpp"

namespace {

using Texts = std::vector<std::optional<std::string>>;

// A record's texts as a reader of the wire finds them, and how many bytes
// are left after them; nothing when they are not `count` whole texts.
std::optional<std::pair<Texts, std::size_t>> decoded(const std::string& bytes, std::size_t count) {
    Texts texts;
    const char* at = bytes.data();
    const char* end = at + bytes.size();
    for (std::size_t i = 0; i < count; ++i) {
        const char* text;
        std::uint32_t length;
        // Each call moves `at` past the text it found, so the next one starts where this one
        // ended. One text that is not whole makes the entire result nullopt, even when earlier
        // ones were read.
        if (!zv_record_next(&at, end, &text, &length)) return std::nullopt;
        // A null pointer is how the wire's null text shows, apart from an empty text, which has a
        // pointer and length 0. The length is given to the string so that a zero byte inside a
        // text does not end it.
        texts.push_back(text ? std::optional<std::string>(std::string(text, length)) : std::nullopt);
    }
    return std::pair(texts, static_cast<std::size_t>(end - at));
}

TEST(WireCodecs, RecordsComeBackAsTheyWent) {
    struct Case {
        const char* name;
        Texts texts;
    };
    // BytesOfAnyKind gives its length, 5, because the literal holds a zero byte at which a plain C
    // string would stop. Its second text, of 70000 bytes, is longer than a 16-bit length could
    // tell (65535).
    const Case cases[] = {
        {.name = "Empty", .texts = {}},
        {.name = "OneNull", .texts = {std::nullopt}},
        {.name = "OneEmptyText", .texts = {""}},
        {.name = "NullAndEmptyApart", .texts = {std::nullopt, "", std::nullopt}},
        {.name = "Mixed", .texts = {"SIM-1", std::nullopt, "8944 1000", "ok"}},
        {.name = "BytesOfAnyKind", .texts = {std::string("a\0b\n\xff", 5), std::string(70000, 'x')}},
    };
    // The prefixes tried grow by about a quarter, at 0, 1, 2, 3, 4, 6, 8, 11 and so on: each of
    // the first few bytes is a cut, while the 70000-byte text takes a few dozen decodes, not
    // 70000.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = lab::wire::encoded_record(c.texts);
        // The 0 asks that the encoding hold nothing after its last text. For Empty, where
        // decoded() reads no text at all, it means that the record has no bytes, and so no cuts to
        // try.
        EXPECT_EQ(decoded(bytes, c.texts.size()), std::pair(c.texts, std::size_t{0}));
        // Every cut short of the whole is refused, never read past.
        for (std::size_t cut = 0; cut < bytes.size(); cut += 1 + cut / 4)
            EXPECT_EQ(decoded(bytes.substr(0, cut), c.texts.size()), std::nullopt) << "cut at " << cut;
    }
}

TEST(WireCodecs, ReplyHeadersComeBackAsTheyWent) {
    struct Case {
        const char* name;
        std::int32_t result;
        std::uint32_t count;
        std::size_t length;
        std::uint32_t sent;  // what the header says of the payload
    };
    // `length` is what zv_reply_header is given and `sent` what it must write. They differ in
    // CutToTheLongest alone, where one byte over ZV_WIRE_MAX_PAYLOAD is written as the maximum.
    // Results of either sign must pass through unchanged.
    const Case cases[] = {
        {.name = "Done", .result = 0, .count = 0, .length = 11, .sent = 11},
        {.name = "Record", .result = 0, .count = 6, .length = 40, .sent = 40},
        {.name = "Refused", .result = ZV_WIRE_REFUSED, .count = 0, .length = 0, .sent = 0},
        {.name = "Unanswered", .result = -1, .count = 0, .length = 30, .sent = 30},
        {.name = "ExitStatus", .result = 127, .count = 0, .length = 9, .sent = 9},
        {.name = "Longest", .result = 0, .count = 0, .length = ZV_WIRE_MAX_PAYLOAD, .sent = ZV_WIRE_MAX_PAYLOAD},
        {.name = "CutToTheLongest", .result = 0, .count = 0, .length = ZV_WIRE_MAX_PAYLOAD + 1, .sent = ZV_WIRE_MAX_PAYLOAD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const zv_wire_reply header = zv_reply_header(c.result, c.count, c.length);
        EXPECT_TRUE(zv_reply_header_valid(&header));
        EXPECT_EQ(header.result, c.result);
        EXPECT_EQ(header.count, c.count);
        EXPECT_EQ(header.length, c.sent);
    }
    // Each bad header starts as a good one with a single field changed, so that only that field
    // can be why it is refused.
    zv_wire_reply other = zv_reply_header(0, 0, 1);
    other.version = ZV_WIRE_VERSION + 1;
    EXPECT_FALSE(zv_reply_header_valid(&other));
    zv_wire_reply longer = zv_reply_header(0, 0, 1);
    // Set in the field itself: given to zv_reply_header, this length would be cut to the maximum
    // and the header would be valid.
    longer.length = ZV_WIRE_MAX_PAYLOAD + 1;
    EXPECT_FALSE(zv_reply_header_valid(&longer));
}

// The inode of what a descriptor is open on.
ino_t inode_of(int fd) {
    struct stat info {};
    return fstat(fd, &info) == 0 ? info.st_ino : 0;
}

TEST(WireCodecs, DescriptorsComeBackAsTheyWent) {
    struct Case {
        const char* name;
        std::size_t sent, most, kept;
    };
    // `kept` is the lesser of `sent` and `most`. In MoreThanKept the message carries
    // ZV_WIRE_MAX_FDS descriptors and the taker asks for 2.
    const Case cases[] = {
        {.name = "None", .sent = 0, .most = 3, .kept = 0},
        {.name = "One", .sent = 1, .most = 3, .kept = 1},
        {.name = "Three", .sent = 3, .most = 3, .kept = 3},
        {.name = "AllTheRoomHolds", .sent = ZV_WIRE_MAX_FDS, .most = ZV_WIRE_MAX_FDS, .kept = ZV_WIRE_MAX_FDS},
        {.name = "MoreThanKept", .sent = ZV_WIRE_MAX_FDS, .most = 2, .kept = 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
        std::vector<int> fds;
        // A fresh pipe for each descriptor gives each its own inode, so descriptors that came back
        // in another order would show. The write end is closed at once, as nothing goes through
        // the pipe.
        for (std::size_t i = 0; i < c.sent; ++i) {
            int ends[2];
            ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
            close(ends[1]);
            fds.push_back(ends[0]);
        }
        char byte = 'x';
        iovec part{&byte, 1};
        msghdr out{};
        out.msg_iov = &part;
        out.msg_iovlen = 1;
        zv_fd_room room;
        zv_attach_fds(&out, &room, fds.data(), fds.size());
        ASSERT_EQ(sendmsg(pair[0], &out, 0), 1);

        msghdr in{};
        in.msg_iov = &part;
        in.msg_iovlen = 1;
        // The same room serves both ways. That works because sendmsg has returned by now, with the
        // descriptors already in the queued message; made ready for receiving any earlier, the
        // room would lose what is to be sent.
        zv_expect_fds(&in, &room);
        ASSERT_EQ(recvmsg(pair[1], &in, MSG_CMSG_CLOEXEC), 1);
        // Four initialisers compile only while ZV_WIRE_MAX_FDS is at least 4.
        int got[ZV_WIRE_MAX_FDS] = {-1, -1, -1, -1};
        std::size_t count = 0;
        zv_take_fds(&in, got, &count, c.most);
        // An assertion, not an expectation, since the loop below uses count to index both got and
        // fds.
        ASSERT_EQ(count, c.kept);
        for (std::size_t i = 0; i < count; ++i) {
            // The kernel installs a received descriptor under a new number while the sent one is
            // still open here. An equal number would mean that the integer was copied and no
            // descriptor passed; the inode then tells that both are open on the same thing. This
            // is why fds is closed only after the loop.
            EXPECT_NE(got[i], fds[i]);
            EXPECT_EQ(inode_of(got[i]), inode_of(fds[i])) << "descriptor " << i;
            close(got[i]);
        }
        for (int fd : fds) close(fd);
        close(pair[0]);
        close(pair[1]);
    }
}

// A channel message, its header, text and descriptors, through a pair.
TEST(WireCodecs, ChannelMessagesComeBackAsTheyWent) {
    struct Case {
        const char* name;
        lab::channel::Header header;
        std::string text;
        std::size_t fds;
    };
    // Fields a case leaves out take the defaults of Header and are compared all the same, so a
    // timeout or limit that appears from nowhere fails too.
    const Case cases[] = {
        {.name = "Ready", .header = {.type = lab::channel::ready, .id = 0, .status = 0}, .text = "", .fds = 0},
        {.name = "Serve",
         .header = {.type = lab::channel::serve, .id = 7, .status = 0, .timeout = 30, .limit = 8191},
         .text = "echo connection",
         .fds = 1},
        {.name = "Finished",
         .header = {.type = lab::channel::finished, .id = 9, .status = -1, .abandoned = true},
         .text = "router 5 stopped during the request",
         .fds = 0},
        {.name = "Listen", .header = {.type = lab::channel::listen, .id = 0, .status = 0}, .text = "80 443", .fds = 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
        std::vector<int> fds;
        // Every descriptor here is open on /dev/null and so has the same inode: this test tells
        // how many arrive and what they are open on, while their order is told by the pipes in
        // DescriptorsComeBackAsTheyWent.
        for (std::size_t i = 0; i < c.fds; ++i) fds.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(lab::channel::send(pair[0], c.header, c.text, fds.data(), fds.size()));
        lab::channel::Header header{};
        std::string text;
        lab::channel::Descriptors got;
        ASSERT_EQ(lab::channel::receive(pair[1], header, text, got), 1);
        EXPECT_EQ(header.type, c.header.type);
        EXPECT_EQ(header.id, c.header.id);
        EXPECT_EQ(header.status, c.header.status);
        EXPECT_EQ(header.timeout, c.header.timeout);
        EXPECT_EQ(header.limit, c.header.limit);
        EXPECT_EQ(header.abandoned, c.header.abandoned);
        EXPECT_EQ(text, c.text);
        ASSERT_EQ(got.count, c.fds);
        for (std::size_t i = 0; i < got.count; ++i) EXPECT_EQ(inode_of(got.fd[i]), inode_of(fds[i]));
        // What was received are duplicates with numbers of their own, so closing them leaves those
        // in fds open, to be closed separately.
        got.close_all();
        for (int fd : fds) close(fd);
        close(pair[0]);
        close(pair[1]);
    }
}

}  // namespace

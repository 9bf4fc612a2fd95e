// The request log's one reader against its writer, and following the log
// across its turning over.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "harness.hpp"
#include "request_log.hpp"

namespace zvtest {
namespace {

// Bytes a router or a command can put in a request or an answer.
const std::string kHostile =
    std::string("echo \" result 5 reason \"x\" 3 ms\n\r\t\\\x01\x1b[2J\xff") + std::string(1, '\0') + " ms";

// Each case goes through request_line to text and back through parse_request_line. Between them
// the cases put the hostile bytes in the detail and in the reason, leave out detail, reason or ms,
// and use zero, negative and word results.
TEST(RequestLog, TheReaderTakesBackWhatTheWriterWrote) {
    const lab::LoggedRequest cases[] = {
        {.router = 7, .request = "remote_process", .detail = "command " + lab::quoted(kHostile), .result = "0", .ms = 1},
        {.router = 31,
         .request = "remote_process",
         .detail = "command \"true\"",
         .result = "-1",
         .reason = lab::quoted(kHostile),
         .ms = 33012},
        {.router = 8, .request = "remote_change_pass", .detail = "value ***", .result = "0", .ms = 2},
        {.router = 8, .request = "remote_change_address", .detail = "value " + lab::quoted(kHostile), .result = "0"},
        {.router = 0, .request = "zvlab reboot", .result = "0", .ms = 40},
        {.router = 8, .request = "database_sel_sim", .detail = "position 2", .result = "-2"},
        {.router = 9, .request = "database_sel_product", .result = "abandoned", .ms = 812},
    };
    for (lab::LoggedRequest c : cases) {
        // Both fields name one instant, as ISO text and as milliseconds since 1970, and the
        // comparison below takes in the whole record. Changing one without the other would make
        // the expected value disagree with itself.
        c.time = "2026-12-22T05:03:09.053Z";
        c.at_ms = 1797915789053;
        const std::string line = lab::request_line(c);
        SCOPED_TRACE(line);
        // Raw line ends would split one request into two log lines, so they have to be escaped, as
        // do the escape byte and 0xff. The length of 4 is the number of bytes in the literal.
        EXPECT_EQ(line.find_first_of(std::string("\n\r\x1b\xff", 4)), std::string::npos);
        EXPECT_EQ(lab::parse_request_line(line), c);
    }
}

// Adds text to a log without going through the writer, so a test can leave a line unfinished. Mode
// "a" makes the file when there is none, and closing it flushes the text before the follower
// looks.
void append(const std::string& path, const std::string& text) {
    FILE* file = std::fopen(path.c_str(), "a");
    ASSERT_TRUE(file);
    std::fputs(text.c_str(), file);
    std::fclose(file);
}

TEST(RequestLog, AFollowerGoesOnAcrossTheTurningOver) {
    const TempDir dir;
    const std::string path = dir.path() + "/requests.log";
    lab::RequestLog writer(path);
    lab::LogFollower follower(path);
    // The limit decides whether the log turns over before this line: 1 << 20 is far above what
    // this test writes, while 1 is exceeded by any line already there.
    const auto logged = [&](int router, long limit) {
        writer.write({.router = router, .request = "zvlab start", .result = "0"}, limit);
    };
    // Reduces lines to their router numbers; a line the reader cannot parse becomes -1, so it
    // shows up in the comparison instead of being dropped.
    const auto routers = [](const std::vector<std::string>& lines) {
        std::vector<int> got;
        for (const std::string& line : lines) {
            const auto read = lab::parse_request_line(line);
            got.push_back(read ? read->router : -1);
        }
        return got;
    };
    EXPECT_EQ(routers(follower.lines()), std::vector<int>{}) << "no log yet";
    logged(1, 1 << 20);
    logged(2, 1 << 20);
    EXPECT_EQ(routers(follower.lines()), (std::vector<int>{1, 2}));
    EXPECT_EQ(routers(follower.lines()), std::vector<int>{}) << "nothing new";
    // Written to the old log, then the log turned over before 4: the old
    // log's rest comes first.
    logged(3, 1 << 20);
    logged(4, 1);
    logged(5, 1 << 20);
    EXPECT_EQ(routers(follower.lines()), (std::vector<int>{3, 4, 5}));
    // A line half written waits for its end.
    append(path, "2026-12-22T05:03:09.053Z router 6 zvlab st");
    // The unfinished line is neither returned nor lost: the next look returns it once, joined to
    // its end, and it parses as router 6.
    EXPECT_EQ(routers(follower.lines()), std::vector<int>{});
    append(path, "art result 0 0 ms\n");
    EXPECT_EQ(routers(follower.lines()), std::vector<int>{6});
    // Turned over twice over between two looks: the newest log from its start.
    logged(7, 1);
    logged(8, 1);
    EXPECT_EQ(routers(follower.lines()), std::vector<int>{8});
}

TEST(RequestLog, AFollowerFromTheEndBeginsAtAWholeLine) {
    const TempDir dir;
    const struct {
        const char* name;
        // Bytes before the end of the log at which to begin; 0 stands for the whole log.
        off_t tail;
        std::vector<std::string> lines;
    } cases[] = {
        {.name = "whole", .tail = 0, .lines = {"first line", "second line", "third"}},
        {.name = "inside the second line", .tail = 10, .lines = {"third"}},
        {.name = "more than the log", .tail = 1000, .lines = {"first line", "second line", "third"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.path() + "/" + c.name;
        // These are 11 + 12 + 6 = 29 bytes. A tail of 10 begins at offset 19, at the "ine" of
        // "second line", so that broken line is skipped and "third" comes first. A tail of 1000
        // reaches past the start and gives everything.
        append(path, "first line\nsecond line\nthird\n");
        lab::LogFollower follower(path, c.tail);
        EXPECT_EQ(follower.lines(), c.lines);
        // Whatever the starting point, the follower then goes on from the end it reached and gives
        // only the new line.
        append(path, "more\n");
        EXPECT_EQ(follower.lines(), std::vector<std::string>{"more"});
    }
}

}  // namespace
}  // namespace zvtest

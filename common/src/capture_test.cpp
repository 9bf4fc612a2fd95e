/*
 * Checks the exact text of the capture and ping commands, character by character. Two tables of
 * rows drive one parameterized test each: a row holds raw inputs and the expected command, and the
 * test builds the option parts first, then the whole command from them. A last plain test pins the
 * two fixed commands.
 */
#include "zv/capture.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// An empty interface or expression stands for an option that was not given.
struct Capture {
    const char* name;
    std::string interface, expression, command;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Capture. Without it a failing row would be shown as raw bytes.
void PrintTo(const Capture& row, std::ostream* os) { *os << row.name; }

class CaptureStart : public testing::TestWithParam<Capture> {};

TEST_P(CaptureStart, Built) {
    const Capture& c = GetParam();
    SCOPED_TRACE("-i " + c.interface + " " + c.expression);
    // The part is built only for a non-empty name: capture_interface("") would give "-i ''", which
    // is not empty and would land in the command.
    const std::string part = c.interface.empty() ? "" : zv::capture_interface(c.interface);
    EXPECT_EQ(zv::capture_start_command(part, c.expression), c.command);
}

// The dot in eth0.1 is enough to bring on quotes, while eth0 stands bare. In the last row it's is
// cut at the quote into 'it', \' and 's', which the shell joins again into one word. The generator
// at the end turns each name into a test name, so names must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Texts, CaptureStart,
    testing::Values(
        Capture{.name = "Bare",
                .interface = "",
                .expression = "",
                .command = "tcpdump -v > /var/data/tcpdump.log 2>/dev/null &"},
        Capture{.name = "Interface",
                .interface = "eth0",
                .expression = "",
                .command = "tcpdump -v -i eth0 > /var/data/tcpdump.log 2>/dev/null &"},
        Capture{.name = "Both",
                .interface = "eth0.1",
                .expression = "icmp and host 1.2.3.4",
                .command = "tcpdump -v -i 'eth0.1' 'icmp and host 1.2.3.4' > /var/data/tcpdump.log 2>/dev/null &"},
        Capture{.name = "QuoteInTheExpression",
                .interface = "",
                .expression = "it's",
                .command = "tcpdump -v 'it'\\''s' > /var/data/tcpdump.log 2>/dev/null &"}),
    [](const testing::TestParamInfo<Capture>& p) { return std::string(p.param.name); });

// The size is text, not a number, so that its spelling can be checked too.
struct Ping {
    const char* name;
    int count;
    std::string size, interface, address, command;
};

void PrintTo(const Ping& row, std::ostream* os) { *os << row.name; }

class PingCommand : public testing::TestWithParam<Ping> {};

TEST_P(PingCommand, Built) {
    const Ping& c = GetParam();
    SCOPED_TRACE("-c " + std::to_string(c.count) + " -s " + c.size + " -i " + c.interface + " " + c.address);
    // Empty fields skip their helper here as well, since ping_size("") would yield an option with
    // an empty argument.
    EXPECT_EQ(zv::ping_command(c.count, c.size.empty() ? "" : zv::ping_size(c.size),
                               c.interface.empty() ? "" : zv::ping_interface(c.interface), c.address),
              c.command);
}

// The size 056 keeps its leading zero and 8x its letter, because the size is passed on as typed.
// The count 2147483647 is the largest 32-bit int and must come out in full decimal.
INSTANTIATE_TEST_SUITE_P(Texts, PingCommand,
                         testing::Values(Ping{.name = "Bare",
                                              .count = 3,
                                              .size = "",
                                              .interface = "",
                                              .address = "10.0.0.1",
                                              .command = "ping -c 3 '10.0.0.1' > /dev/null &"},
                                         Ping{.name = "SizeBeforeInterface",
                                              .count = 1,
                                              .size = "056",
                                              .interface = "wwan0",
                                              .address = "host",
                                              .command = "ping -c 1 -s 056 -I wwan0 host > /dev/null &"},
                                         Ping{.name = "Largest",
                                              .count = 2147483647,
                                              .size = "8x",
                                              .interface = "",
                                              .address = "a b",
                                              .command = "ping -c 2147483647 -s 8x 'a b' > /dev/null &"}),
                         [](const testing::TestParamInfo<Ping>& p) { return std::string(p.param.name); });

TEST(CaptureCommands, StopAndRead) {
    EXPECT_STREQ(zv::kCaptureStop, "killall tcpdump");
    EXPECT_STREQ(zv::kCaptureRead, "cat /var/data/tcpdump.log");
}

}  // namespace

// Links between simulated routers: what crosses them, what their
// impairment does, down and up, and reboots that keep them. Every packet
// stays inside the lab's namespaces: the addresses pinged are the ones the
// tests give the routers' linked interfaces.
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <thread>
#include <tuple>

#include <nlohmann/json.hpp>

#include "frame_queue.hpp"
#include "lab_fixture.hpp"

namespace zvtest {
namespace {

constexpr char kNoCarrier[] = "ip -o link show dev eth0 | grep -q NO-CARRIER";

class Links : public LabTest {
protected:
    void SetUp() override {
        LabTest::SetUp();
        for (const char* router : {"7", "8", "9"}) ASSERT_EQ(lab({"add", router}).status, 0);
        // 7 and 8 share a network on their eth0; 9 has an address in it
        // but no link.
        ASSERT_EQ(lab({"interface", "7", "1", "eth0", "10.77.0.1", "lan"}).status, 0);
        ASSERT_EQ(lab({"interface", "8", "1", "eth0", "10.77.0.2", "lan"}).status, 0);
        ASSERT_EQ(lab({"interface", "9", "1", "eth0", "10.77.0.3", "lan"}).status, 0);
        for (const char* router : {"7", "8", "9"}) ASSERT_EQ(lab({"start", router}).status, 0);
    }
    bool pings(const std::string& router, const std::string& address) { return pings_within(router, address, 1); }
    bool pings_within(const std::string& router, const std::string& address, int seconds) {
        return tool("zv_remote", {router, "ping -c 1 -W " + std::to_string(seconds) + " " + address}).status == 0;
    }
    // 7 and 8 know each other's eth0 by hand, as permanent neighbours,
    // which carrier going does not clear: a ping is then one frame each
    // way, with no address resolution that tries again.
    void know_neighbours() {
        for (const auto& [router, peer, address] : {std::tuple{"7", "8", "10.77.0.2"}, {"8", "7", "10.77.0.1"}}) {
            const Outcome shown = tool("zv_remote", {peer, "ip -o link show dev eth0"});
            std::smatch mac;
            ASSERT_TRUE(std::regex_search(shown.out, mac, std::regex("link/ether ([0-9a-f:]+)")))
                << shown.out << shown.err;
            const std::string neighbour =
                std::string("ip neigh replace ") + address + " lladdr " + mac[1].str() + " dev eth0 nud permanent";
            ASSERT_EQ(tool("zv_remote", {router, neighbour}).status, 0) << neighbour;
        }
    }
    // Polls: a link made or taken down takes effect within a moment.
    bool comes_to(const std::string& router, const std::string& address, bool reached) {
        for (int i = 0; i < 50; ++i)
            if (pings(router, address) == reached) return true;
        return false;
    }
};

TEST_F(Links, LinkedRoutersReachEachOtherAndNoOneElse) {
    EXPECT_FALSE(pings("7", "10.77.0.2")) << "no link yet";
    const Outcome added = lab({"link", "add", "7:eth0", "8:eth0"});
    ASSERT_EQ(added.status, 0) << added.err;
    EXPECT_TRUE(comes_to("7", "10.77.0.2", true));
    EXPECT_TRUE(pings("8", "10.77.0.1"));
    EXPECT_FALSE(pings("9", "10.77.0.1")) << "a router not linked";
    EXPECT_FALSE(pings("9", "10.77.0.2")) << "a router not linked";
    EXPECT_EQ(lab({"link", "list"}).out, "7:eth0 8:eth0 up, delay 0 ms, jitter 0 ms, loss 0 %, rate unlimited\n");
    // One link per interface; links join routers the lab has.
    EXPECT_EQ(lab({"link", "add", "7:eth0", "9:eth0"}).status, 2);
    EXPECT_EQ(lab({"link", "add", "7", "99"}).status, 2);
    EXPECT_EQ(lab({"link", "add", "7:eth0", "8:eth0", "--delay", "x"}).status, 1);
    EXPECT_EQ(lab({"link", "add", "7:a;b", "8"}).status, 1);
    EXPECT_EQ(lab({"link", "set", "7", "8", "--loss", "101"}).status, 1);
    EXPECT_EQ(lab({"link", "down", "7", "9"}).status, 2) << "no such link";

    // Down: no carrier at either end; up: back.
    ASSERT_EQ(lab({"link", "down", "7", "8"}).status, 0);
    EXPECT_TRUE(comes_to("7", "10.77.0.2", false));
    EXPECT_EQ(tool("zv_remote", {"8", kNoCarrier}).status, 0);
    ASSERT_EQ(lab({"link", "up", "7", "8"}).status, 0);
    EXPECT_TRUE(comes_to("7", "10.77.0.2", true));

    // A reboot keeps the link: the peer sees carrier go, and both ends come back.
    ASSERT_EQ(lab({"reboot", "8", "--down", "2"}).status, 0);
    EXPECT_EQ(tool("zv_remote", {"7", kNoCarrier}).status, 0) << "the peer sees carrier go";
    EXPECT_TRUE(comes_to("7", "10.77.0.2", true));

    ASSERT_EQ(lab({"link", "remove", "7:eth0", "8:eth0"}).status, 0);
    EXPECT_TRUE(comes_to("7", "10.77.0.2", false));
    EXPECT_EQ(lab({"link", "list"}).out, "");
}

TEST_F(Links, ALinkGivesInterfacesOfItsOwn) {
    ASSERT_EQ(lab({"link", "add", "7", "9"}).status, 0);
    // Plain interfaces, which root inside addresses as it likes.
    ASSERT_EQ(tool("zv_remote", {"7", "ip address add 10.78.0.1/24 dev eth1"}).status, 0);
    ASSERT_EQ(tool("zv_remote", {"9", "ip address add 10.78.0.9/24 dev eth1"}).status, 0);
    EXPECT_TRUE(comes_to("9", "10.78.0.1", true));
    const Outcome listed = lab({"link", "list", "--json"});
    EXPECT_NE(listed.out.find("\"a_interface\": \"eth1\""), std::string::npos) << listed.out;
    ASSERT_EQ(lab({"link", "remove", "7", "9"}).status, 0);
    EXPECT_NE(tool("zv_remote", {"7", "ip link show dev eth1"}).status, 0) << "it goes with the link";
}

TEST_F(Links, CaptureOnALinkHoldsBothWays) {
    ASSERT_EQ(lab({"link", "add", "7:eth0", "8:eth0"}).status, 0);
    ASSERT_TRUE(comes_to("7", "10.77.0.2", true));
    std::thread pinger([this] { tool("zv_pingb", {"-c", "12", "7", "10.77.0.2"}); });
    const Outcome got = tool("zv_tcpdump", {"-t", "3", "-i", "eth0", "8", "icmp"});
    const Outcome none = tool("zv_tcpdump", {"-t", "1", "-i", "eth0", "8", "icmp and host 10.77.0.3"});
    pinger.join();
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_NE(got.out.find("10.77.0.1 > 10.77.0.2: ICMP echo request"), std::string::npos) << got.out;
    EXPECT_NE(got.out.find("10.77.0.2 > 10.77.0.1: ICMP echo reply"), std::string::npos) << got.out;
    EXPECT_EQ(none.out.find("ICMP"), std::string::npos) << none.out;
}

// Once link up (or add) returns, the link carries frames: the first ping
// across it, one echo and no retry, gets its answer, plain or impaired.
// The kernel drops what is sent on an interface whose carrier has just
// come before it puts the interface to use: rounds of down and up, on a
// loaded machine, would catch an up that returned before that.
TEST_F(Links, UpReturnsOnceTheLinkCarries) {
    struct Case {
        const char* name;
        std::vector<std::string> options;  // of link add
    };
    const Case cases[] = {
        {.name = "plain", .options = {}},
        {.name = "impaired", .options = {"--delay", "5"}},
        {.name = "with a rate", .options = {"--rate", "10000"}},
    };
    ASSERT_NO_FATAL_FAILURE(know_neighbours());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> add = {"link", "add", "7:eth0", "8:eth0"};
        add.insert(add.end(), c.options.begin(), c.options.end());
        const Outcome added = lab(add);
        ASSERT_EQ(added.status, 0) << added.err;
        EXPECT_TRUE(pings_within("7", "10.77.0.2", 3)) << "right after link add";
        for (int round = 1; round <= 20; ++round) {
            SCOPED_TRACE("down and up, round " + std::to_string(round));
            ASSERT_EQ(lab({"link", "down", "7", "8"}).status, 0);
            const Outcome up = lab({"link", "up", "7", "8"});
            ASSERT_EQ(up.status, 0) << up.err;
            ASSERT_TRUE(pings_within("7", "10.77.0.2", 3));
        }
        ASSERT_EQ(lab({"link", "remove", "7", "8"}).status, 0);
    }
}

// An end that does not come into use by the deadline: link up says which,
// with status 2, rather than return as though the link carried.
TEST_F(Links, UpNamesTheEndThatDoesNotComeIntoUse) {
    ASSERT_EQ(lab({"link", "add", "7:eth0", "8:eth0"}).status, 0);
    ASSERT_EQ(lab({"link", "down", "7", "8"}).status, 0);
    // The control host's end of 8's eth0 waits for word that never comes.
    ASSERT_EQ(lab({"run", "/usr/sbin/ip", "link", "set", "dev", "v8-1", "mode", "dormant"}).status, 0);
    const Outcome up = lab({"link", "up", "7", "8"});
    EXPECT_EQ(up.status, 2);
    EXPECT_EQ(up.err, "zvlab: link 1 carries no frames after 10 s: v8-1 of the control host is dormant\n");
}

// The round trip (ms) and the share lost of `count` pings from 7 to 8.
struct Measured {
    double rtt = -1, lost = -1;
};
Measured parse_ping(const std::string& out) {
    Measured got;
    std::smatch match;
    if (std::regex_search(out, match, std::regex(R"((\d+) packets transmitted, (\d+) received)")))
        got.lost = 1.0 - std::stod(match[2]) / std::stod(match[1]);
    if (std::regex_search(out, match, std::regex(R"(= [\d.]+/([\d.]+)/)"))) got.rtt = std::stod(match[1]);
    return got;
}

TEST_F(Links, ImpairmentIsWhatWasSet) {
    struct Case {
        const char* delay;
        const char* loss;
        double rtt_ms, lost;  // expected: delay and loss hold in each direction
    };
    const Case cases[] = {
        {"0", "0", 0, 0},       {"10", "0", 20, 0},      {"100", "0", 200, 0},
        {"0", "10", 0, 0.19},   {"10", "10", 20, 0.19},  {"100", "10", 200, 0.19},
    };
    ASSERT_EQ(lab({"link", "add", "7:eth0", "8:eth0"}).status, 0);
    ASSERT_TRUE(comes_to("7", "10.77.0.2", true));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("delay ") + c.delay + " loss " + c.loss);
        ASSERT_EQ(lab({"link", "set", "7", "8", "--delay", c.delay, "--loss", c.loss}).status, 0);
        // Enough pings for the share lost; a wide margin for a loaded machine.
        const Outcome got = tool("zv_remote", {"7", "ping -q -n -c 300 -i 0.01 -W 2 10.77.0.2"});
        const Measured measured = parse_ping(got.out);
        ASSERT_GE(measured.lost, 0) << got.out;
        EXPECT_NEAR(measured.lost, c.lost, 0.12) << got.out;
        ASSERT_GE(measured.rtt, 0) << got.out;
        EXPECT_GE(measured.rtt, c.rtt_ms * 0.9) << got.out;
        EXPECT_LE(measured.rtt, c.rtt_ms * 1.5 + 15) << got.out;
    }
    // An impaired link goes down and comes up as a plain one does.
    ASSERT_EQ(lab({"link", "set", "7", "8", "--delay", "10", "--loss", "0"}).status, 0);
    ASSERT_EQ(lab({"link", "down", "7", "8"}).status, 0);
    EXPECT_TRUE(comes_to("7", "10.77.0.2", false));
    EXPECT_EQ(tool("zv_remote", {"8", kNoCarrier}).status, 0);
    ASSERT_EQ(lab({"link", "up", "7", "8"}).status, 0);
    EXPECT_TRUE(comes_to("7", "10.77.0.2", true));
}

// The frame mover of the lab's one impaired link: the child of the lab's
// service that runs zvnet move.
pid_t mover_of(const std::string& service) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const pid_t pid = std::atoi(entry.path().filename().c_str());
        if (pid > 0 && status_field(pid, "PPid") == service &&
            read_file(entry.path().string() + "/cmdline").find(std::string("\0move\0", 6)) != std::string::npos)
            return pid;
    }
    return -1;
}

// A router sends UDP as fast as it can, each datagram one frame of 63000
// bytes, into a link that holds frames for 5 s, and for 8 s, so the
// mover's ring turns under it: the mover holds no more than its queue's
// bytes (4 MiB each way), drops the rest, and carries a ping once the
// flood is over.
TEST_F(Links, AFloodHoldsTheMoverToItsQueue) {
    ASSERT_EQ(lab({"link", "add", "7:eth0", "8:eth0", "--delay", "5000"}).status, 0);
    // Address resolution across 5 s each way is not what this test waits for.
    ASSERT_NO_FATAL_FAILURE(know_neighbours());
    const Outcome status = lab({"service", "status"});
    const std::size_t at = status.out.find("pid ");
    ASSERT_NE(at, std::string::npos) << status.out;
    pid_t mover = -1;
    for (int i = 0; i < 200 && mover < 0; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        mover = mover_of(std::to_string(std::atoi(status.out.c_str() + at + 4)));
    }
    ASSERT_GT(mover, 0);
    const long before = peak_kib(mover);
    ASSERT_GT(before, 0);

    const Outcome flood = tool("zv_remote", {"7", install_probe(7) + " flood 10.77.0.2 8"});
    ASSERT_EQ(flood.status, 0) << flood.out << flood.err;
    // Some hundred MiB at least, or the queue was never full.
    EXPECT_GE(std::atol(flood.out.c_str() + flood.out.find(' ') + 1), 100) << flood.out;
    EXPECT_LT(peak_kib(mover), before + (5 << 10)) << "the mover, after " << flood.out;

    bool pinged = false;
    for (int i = 0; i < 5 && !pinged; ++i) pinged = pings_within("7", "10.77.0.2", 15);
    EXPECT_TRUE(pinged);
}

// The mover's queue: frames leave as they came, in its bytes alone.
using lab::net::FrameQueue;
std::string frame_of(std::size_t size, char fill) { return std::string(size, fill); }
std::string front_of(const FrameQueue& queue) {
    const auto bytes = queue.front().bytes;
    return std::string(bytes.begin(), bytes.end());
}

// Each frame costs its bytes and a header of 16, in steps of 8: frames of
// 48 take 64 bytes of the ring.
TEST(FrameQueue, HoldsWhatFitsAndTurns) {
    const auto now = FrameQueue::Clock::now();
    FrameQueue queue(256);
    EXPECT_TRUE(queue.empty());
    EXPECT_FALSE(queue.push(now, frame_of(241, 'x'))) << "more than the whole ring";
    EXPECT_TRUE(queue.empty());
    for (char fill : {'a', 'b', 'c', 'd'}) EXPECT_TRUE(queue.push(now, frame_of(48, fill))) << fill;
    EXPECT_FALSE(queue.push(now, frame_of(1, 'e'))) << "full";
    queue.pop();
    EXPECT_FALSE(queue.push(now, frame_of(49, 'e'))) << "more than the room a frame left";
    EXPECT_TRUE(queue.push(now + std::chrono::seconds(1), frame_of(48, 'e'))) << "into the room at the start";
    EXPECT_EQ(queue.last_due(), now + std::chrono::seconds(1));
    EXPECT_FALSE(queue.push(now, frame_of(1, 'f'))) << "full once more";
    for (char fill : {'b', 'c', 'd', 'e'}) {
        ASSERT_FALSE(queue.empty());
        EXPECT_EQ(front_of(queue), frame_of(48, fill));
        EXPECT_EQ(queue.front().due, fill == 'e' ? now + std::chrono::seconds(1) : now);
        queue.pop();
    }
    EXPECT_TRUE(queue.empty());
    EXPECT_TRUE(queue.push(now, frame_of(240, 'g'))) << "an empty ring holds the largest frame";
    EXPECT_EQ(front_of(queue), frame_of(240, 'g'));
}

// Frames of every size come and go at random: each leaves whole, in turn.
TEST(FrameQueue, FramesLeaveWholeInTheirOrder) {
    std::mt19937 random(7);
    FrameQueue queue(4096);
    std::deque<std::string> held;
    const auto now = FrameQueue::Clock::now();
    int refused = 0;
    for (int step = 0; step < 20000; ++step) {
        if (!held.empty() && random() % 2 == 0) {
            ASSERT_FALSE(queue.empty());
            ASSERT_EQ(front_of(queue), held.front()) << "step " << step;
            queue.pop();
            held.pop_front();
            continue;
        }
        const std::string frame = frame_of(1 + random() % 700, static_cast<char>('a' + step % 26));
        if (queue.push(now, frame))
            held.push_back(frame);
        else
            ++refused;
        ASSERT_EQ(queue.empty(), held.empty());
    }
    EXPECT_GT(refused, 0) << "the ring was never full";
}

TEST_F(Links, TopologyRoundTrip) {
    ASSERT_EQ(lab({"link", "add", "7:eth0", "8:eth0", "--delay", "5", "--loss", "0.5", "--rate", "2000"}).status, 0);
    ASSERT_EQ(lab({"link", "add", "8", "9"}).status, 0);
    ASSERT_EQ(lab({"link", "down", "8", "9"}).status, 0);
    const Outcome exported = lab({"topology", "export"});
    ASSERT_EQ(exported.status, 0) << exported.err;
    EXPECT_NE(exported.out.find("\"loss_percent\": 0.5"), std::string::npos) << exported.out;
    std::ofstream(dir.path() + "/topology.json") << exported.out;
    for (const char* router : {"7", "8", "9"}) ASSERT_EQ(lab({"remove", router}).status, 0);
    EXPECT_EQ(lab({"link", "list"}).out, "") << "links go with their routers";
    const Outcome applied = lab({"topology", "apply", dir.path() + "/topology.json"});
    ASSERT_EQ(applied.status, 0) << applied.err;
    EXPECT_EQ(lab({"topology", "export"}).out, exported.out);
    EXPECT_EQ(lab({"topology", "apply", dir.path() + "/none.json"}).status, 2);
}

// Two routers linked on their eth0, as made: no request has reached either.
class UpWhenMade : public LabTest {
protected:
    void SetUp() override {
        LabTest::SetUp();
        for (const char* router : {"7", "8"}) ASSERT_EQ(lab({"add", router}).status, 0);
        ASSERT_EQ(lab({"interface", "7", "1", "eth0", "10.77.0.1", "lan"}).status, 0);
        ASSERT_EQ(lab({"interface", "8", "1", "eth0", "10.77.0.2", "lan"}).status, 0);
        ASSERT_EQ(lab({"link", "add", "7:eth0", "8:eth0"}).status, 0);
    }
    // Whether 7 reaches 8 over the link within `seconds` (a new link takes a moment).
    bool seven_reaches_eight(int seconds) {
        return tool("zv_remote", {"7", "ping -c 1 -w " + std::to_string(seconds) + " 10.77.0.2"}).status == 0;
    }
    void restart_service() {
        ASSERT_EQ(lab({"service", "stop"}).status, 0);
        ASSERT_EQ(lab({"service", "start"}).status, 0);
    }
    std::string state_of(int router) {
        const auto listed = nlohmann::json::parse(lab({"list", "--json"}).out);
        for (const auto& entry : listed.at("routers"))
            if (entry.at("id") == router) return entry.at("state").dump();
        return "";
    }
};

// The network is up when it is made: the routers the lab holds up run
// without a request, however the link came to be.
TEST_F(UpWhenMade, LinkedRoutersPingWithNoEarlierRequest) {
    struct Case {
        const char* name;
        std::function<void()> made;  // what comes after the link is added
    };
    const std::string topology = dir.path() + "/topology.json";
    const Case cases[] = {
        {.name = "made with no service running: it starts them", .made = [] {}},
        {.name = "made while the service runs",
         .made =
             [&] {
                 ASSERT_EQ(lab({"remove", "8"}).status, 0);
                 ASSERT_EQ(lab({"add", "8"}).status, 0);
                 ASSERT_EQ(lab({"interface", "8", "1", "eth0", "10.77.0.2", "lan"}).status, 0);
                 ASSERT_EQ(lab({"link", "add", "7:eth0", "8:eth0"}).status, 0);
             }},
        {.name = "topology apply",
         .made =
             [&] {
                 std::ofstream(topology) << lab({"topology", "export"}).out;
                 for (const char* router : {"7", "8"}) ASSERT_EQ(lab({"remove", router}).status, 0);
                 const Outcome applied = lab({"topology", "apply", topology});
                 ASSERT_EQ(applied.status, 0) << applied.err;
             }},
        {.name = "the service started again", .made = [&] { restart_service(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.made();
        EXPECT_TRUE(seven_reaches_eight(20));
        EXPECT_EQ(state_of(8), "\"up\"");
    }
}

TEST_F(UpWhenMade, AStoppedRouterStaysStoppedAcrossARestart) {
    ASSERT_EQ(lab({"stop", "8"}).status, 0);
    restart_service();
    const Answer refused = request(8, remote_process, "true");
    EXPECT_LT(refused.result, 0);
    EXPECT_EQ(refused.text, "router 8 is stopped (start it with: zvlab start 8)");
    EXPECT_FALSE(seven_reaches_eight(2));
    EXPECT_EQ(state_of(7), "\"up\"");
    EXPECT_EQ(state_of(8), "\"stopped\"");
    // Started by hand, it is held up again.
    ASSERT_EQ(lab({"start", "8"}).status, 0);
    restart_service();
    EXPECT_TRUE(seven_reaches_eight(20));
}

}  // namespace
}  // namespace zvtest

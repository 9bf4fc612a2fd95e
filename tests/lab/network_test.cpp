// The simulated lab as a network: the routers' real interfaces, the
// control host that `zvlab run` runs a command as, reboots seen from it,
// real captures and the mobile connection. Every packet stays inside the
// lab's namespaces: the addresses pinged are the routers' own.
#include <chrono>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "lab_fixture.hpp"

namespace zvtest {
namespace {

// Waits until no capture runs on the router (tcpdump takes a moment to end).
constexpr char kCaptureEnds[] =
    "for i in $(seq 100); do killall -0 tcpdump 2>/dev/null || exit 0; sleep 0.1; done; exit 1";

class Network : public LabTest {
protected:
    void SetUp() override {
        LabTest::SetUp();
        ASSERT_EQ(lab({"add", "7"}).status, 0);
    }
    // What a command prints on the router, without its last line end.
    std::string on_router(const std::string& router, const std::string& command) {
        std::string out = tool("zv_remote", {router, command}).out;
        if (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
    // A command run as the control host.
    Outcome as_control_host(const std::vector<std::string>& command) {
        std::vector<std::string> args = {"run", "--"};
        args.insert(args.end(), command.begin(), command.end());
        return lab(args);
    }
    bool pings(const std::string& address) {
        return as_control_host({"ping", "-c", "1", "-W", "1", address}).status == 0;
    }
    // A router's page as the dashboard serves it to its owner: zvlab
    // dashboard started, asked once with its token, and ended.
    nlohmann::json dashboard_page(int router) {
        const std::string script = R"(
            "$0" dashboard > "$1" & pid=$!
            for i in $(seq 600); do grep -q token= "$1" && break; sleep 0.1; done
            url=$(sed -n 's/.* at //p' "$1")
            curl -s -m 60 "${url%%/\?token=*}/api/router/$2?token=${url##*token=}"
            kill $pid; wait $pid
        )";
        const Outcome got = run("/bin/sh", {"-c", script, bin("zvlab"), dir.path() + "/dashboard.url", std::to_string(router)},
                                {"ZV_LAB_DIR=" + dir.path()});
        return nlohmann::json::parse(got.out, nullptr, false);
    }
};

TEST_F(Network, InterfacesFollowTheirRecords) {
    struct Case {
        const char* name;
        std::vector<std::string> record;  // type and entries
        const char* shown;                // ip -o -4 address of the interface: name and address
    };
    const Case cases[] = {
        {.name = "lan", .record = {"1", "eth0", "192.168.1.1", "lan", "\\N"}, .shown = "eth0 192.168.1.1/24"},
        {.name = "prefix given", .record = {"3", "eth1", "10.9.0.1/30", "lan"}, .shown = "eth1 10.9.0.1/30"},
        {.name = "address changed", .record = {"1", "eth0", "192.168.7.1", "lan"}, .shown = "eth0 192.168.7.1/24"},
        {.name = "renamed", .record = {"3", "lan2", "10.9.0.1/30", "lan"}, .shown = "lan2 10.9.0.1/30"},
    };
    ASSERT_EQ(lab({"start", "7"}).status, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"interface", "7"};
        args.insert(args.end(), c.record.begin(), c.record.end());
        const Outcome stored = lab(args);
        ASSERT_EQ(stored.status, 0) << stored.err;
        const std::string name = c.record[1];
        EXPECT_EQ(on_router("7", "ip -o -4 address show dev " + name + " | sed 's/^[0-9]*: \\([^ ]*\\) *inet \\([^ ]*\\).*/\\1 \\2/'"),
                  c.shown);
    }
    EXPECT_NE(tool("zv_remote", {"7", "ip link show dev eth1"}).status, 0) << "a renamed interface keeps its old name";
    // The records of a router that was down are made when it starts.
    ASSERT_EQ(lab({"stop", "7"}).status, 0);
    ASSERT_EQ(lab({"start", "7"}).status, 0);
    EXPECT_EQ(on_router("7", "ip -o -4 address show | sed 's/^[0-9]*: \\([^ ]*\\) *inet \\([^ ]*\\).*/\\1 \\2/' | sort | tr '\\n' ,"),
              "eth0 192.168.7.1/24,lan2 10.9.0.1/30,lo 127.0.0.1/32,mgmt0 127.42.0.7/32,");
    // A record that is no interface name is refused, and reaches nothing.
    const Outcome odd = lab({"interface", "7", "4", "x;reboot", "10.1.1.1"});
    EXPECT_EQ(odd.status, 1);
    EXPECT_EQ(odd.err.rfind("zvlab: x;reboot is not an interface name", 0), 0u) << odd.err;
    EXPECT_EQ(on_router("7", "ip -o link | wc -l"), "4");
}

TEST_F(Network, TheControlHostReachesARouterWhileItIsUp) {
    ASSERT_EQ(lab({"add", "8"}).status, 0);
    for (const char* router : {"7", "8"}) ASSERT_EQ(lab({"stop", router}).status, 0);
    EXPECT_FALSE(pings("127.42.0.7")) << "a stopped router answers nothing";
    ASSERT_EQ(lab({"start", "7"}).status, 0);
    ASSERT_EQ(lab({"start", "8"}).status, 0);
    EXPECT_TRUE(pings("127.42.0.7"));
    EXPECT_TRUE(pings("127.42.0.8"));
    // The routers share the management network, yet reach only the control host.
    EXPECT_NE(tool("zv_remote", {"8", "ping -c 1 -W 1 127.42.0.7"}).status, 0);
    // No route out anywhere in the lab.
    EXPECT_EQ(on_router("7", "ip route show default; ip -6 route show default"), "");
    EXPECT_EQ(as_control_host({"ip", "route", "show", "default"}).out, "");
    // The tools reach the service from the control host as from anywhere.
    EXPECT_EQ(as_control_host({bin("zv_remote"), "7", "echo inside"}).out, "inside\n");
    ASSERT_EQ(lab({"stop", "7"}).status, 0);
    EXPECT_FALSE(pings("127.42.0.7"));
    EXPECT_TRUE(pings("127.42.0.8"));
    // The host's own network has nothing of the lab's.
    EXPECT_EQ(run("/bin/sh", {"-c", "ip -o link | grep -c -e lab0 -e ' m7' -e ' v7-'"}).out, "0\n");
}

// Root of a router may do anything in its own namespace, yet it cannot take
// another router's management address: whatever router 7 sends in 8's name,
// the control host's packets for 8's address still reach 8, 7 gets none,
// and the control host takes in nothing 7 sent as 8.
TEST_F(Network, NoRouterTakesAnothersManagementAddress) {
    struct Case {
        const char* name;
        std::string attack;  // run as root of router 7
    };
    const std::string take = "ip address add 127.42.0.8/32 dev mgmt0 && ip neigh flush dev mgmt0 && ";
    const std::string probe = install_probe(7);
    const Case cases[] = {
        {.name = "an ARP request and a ping in its name", .attack = take + "ping -c 1 -W 1 -I 127.42.0.8 127.42.0.0"},
        // Sent over and over, as 8 sends in its own name now and then.
        {.name = "its hardware address",
         .attack = "ip link set mgmt0 address 02:00:08:ff:ff:fe && " + take +
                   "{ ping -q -c 50 -i 0.1 -I 127.42.0.8 127.42.0.0 >/dev/null & }"},
        {.name = "a gratuitous ARP reply", .attack = take + probe + " arp mgmt0 127.42.0.8"},
        // No ARP: 7 holds the control host's hardware address already.
        {.name = "a ping in its name alone",
         .attack = "ping -c 1 -W 1 127.42.0.0 && ip address add 127.42.0.8/32 dev mgmt0 && "
                   "ping -c 1 -W 1 -I 127.42.0.8 127.42.0.0"},
    };
    ASSERT_EQ(lab({"add", "8"}).status, 0);
    // One of the ICMP counters of the router's kernel.
    const auto counted = [&](const char* router, const std::string& counter) {
        return on_router(router, "nstat -asz " + counter + " | sed -n 's/^" + counter + " *\\([0-9]*\\).*/\\1/p'");
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(lab({"start", "7"}).status, 0);
        ASSERT_EQ(lab({"start", "8"}).status, 0);
        ASSERT_TRUE(pings("127.42.0.8"));  // the control host holds 8's hardware address
        (void)tool("zv_remote", {"7", c.attack});
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(pings("127.42.0.8"));
        EXPECT_EQ(counted("7", "IcmpInEchos"), "0") << "the control host's pings for 8 reached 7";
        EXPECT_EQ(counted("8", "IcmpInEchos"), "4");
        EXPECT_EQ(counted("8", "IcmpInEchoReps"), "0") << "the control host answered 7's ping in 8's name";
        ASSERT_EQ(lab({"stop", "7"}).status, 0);
        ASSERT_EQ(lab({"stop", "8"}).status, 0);
    }
}

// Its peers still hold the router's hardware address when it comes back:
// the first ping after the start is answered, on the management network
// and on a link alike.
TEST_F(Network, ARouterBackFromAStopIsReachedAtOnce) {
    ASSERT_EQ(lab({"add", "8"}).status, 0);
    ASSERT_EQ(lab({"interface", "7", "1", "eth0", "10.77.0.7", "lan"}).status, 0);
    ASSERT_EQ(lab({"interface", "8", "1", "eth0", "10.77.0.8", "lan"}).status, 0);
    ASSERT_EQ(lab({"start", "7"}).status, 0);
    ASSERT_EQ(lab({"start", "8"}).status, 0);
    ASSERT_EQ(lab({"link", "add", "7:eth0", "8:eth0"}).status, 0);
    const auto over_the_link = [&] { return tool("zv_remote", {"8", "ping -c 1 -W 1 10.77.0.7"}).status == 0; };
    bool linked = false;
    for (int i = 0; i < 50 && !linked; ++i) linked = over_the_link();  // a new link takes a moment
    ASSERT_TRUE(linked);
    ASSERT_TRUE(pings("127.42.0.7"));
    ASSERT_EQ(lab({"stop", "7"}).status, 0);
    ASSERT_EQ(lab({"start", "7"}).status, 0);
    EXPECT_TRUE(pings("127.42.0.7")) << "the control host's first ping after the start";
    EXPECT_TRUE(over_the_link()) << "the linked router's first ping after the start";
    ASSERT_EQ(lab({"reboot", "7", "--down", "1"}).status, 0);
    bool back = false;
    for (int i = 0; i < 300 && !back; ++i) {  // the down time, on a loaded machine
        back = tool("zv_remote", {"7", "true"}).status == 0;
        if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(back);
    EXPECT_TRUE(pings("127.42.0.7")) << "the control host's first ping after the reboot";
    EXPECT_TRUE(over_the_link()) << "the linked router's first ping after the reboot";
}

TEST_F(Network, RouterReadyInTheControlHostWaitsOutAReboot) {
    ASSERT_EQ(lab({"start", "7"}).status, 0);
    ASSERT_EQ(lab({"reboot", "7", "--down", "3"}).status, 0);
    EXPECT_FALSE(pings("127.42.0.7")) << "a router in its down time answers nothing";
    Outcome got = as_control_host({bin("zv_routerready"), "-t", "20", "7"});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_GE(std::atoi(got.out.c_str()), 2) << "ping failed during the down time";
    EXPECT_TRUE(pings("127.42.0.7"));
    // From the host, as before: the router's address is the host's loopback.
    ASSERT_EQ(lab({"reboot", "7", "--down", "1"}).status, 0);
    got = tool("zv_routerready", {"-t", "20", "7"});
    EXPECT_EQ(got.status, 0) << got.err;
}

// What network tests reach for is the host's, and runs inside a router,
// with the programs the host reaches through its choices among them.
TEST_F(Network, ProgramsOfNetworkTests) {
    for (const char* command : {"iperf3 --version", "traceroute --version", "nc -h", "echo x | awk '{print}'"}) {
        SCOPED_TRACE(command);
        const Outcome got = tool("zv_remote", {"7", command});
        EXPECT_EQ(got.status, 0) << got.out << got.err;
    }
    ASSERT_EQ(lab({"add", "8"}).status, 0);
    ASSERT_EQ(lab({"interface", "7", "1", "eth0", "10.77.0.7", "lan"}).status, 0);
    ASSERT_EQ(lab({"interface", "8", "1", "eth0", "10.77.0.8", "lan"}).status, 0);
    ASSERT_EQ(lab({"link", "add", "7:eth0", "8:eth0"}).status, 0);
    // Each client tries until its server, started in the background, listens.
    const auto until_it_listens = [](const std::string& command) {
        return "i=0; until " + command + "; do i=$((i+1)); [ $i -lt 100 ] || exit 1; sleep 0.1; done";
    };
    ASSERT_EQ(tool("zv_remote", {"8", "timeout 60 nc -l 5001 > /tmp/line 2>&1 &"}).status, 0);
    EXPECT_EQ(tool("zv_remote", {"7", until_it_listens("echo over the link | nc -N -w 5 10.77.0.8 5001")}).status, 0);
    EXPECT_EQ(on_router("8", until_it_listens("[ -s /tmp/line ]") + "; cat /tmp/line"), "over the link");

    ASSERT_EQ(tool("zv_remote", {"8", "timeout 60 iperf3 -s -1 > /dev/null 2>&1 &"}).status, 0);
    const Outcome measured = tool("zv_remote", {"7", until_it_listens("iperf3 -c 10.77.0.8 -t 1 > /tmp/iperf") +
                                                         "; cat /tmp/iperf"});
    EXPECT_EQ(measured.status, 0) << measured.out;
    EXPECT_NE(measured.out.find(" receiver"), std::string::npos) << measured.out;
}

TEST_F(Network, CaptureHoldsWhatCrossed) {
    ASSERT_EQ(lab({"start", "7"}).status, 0);
    // The control host pings the router while the router captures.
    std::thread pinger([this] { as_control_host({"ping", "-c", "12", "-i", "0.25", "127.42.0.7"}); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const Outcome got = tool("zv_tcpdump", {"-t", "2", "-i", "mgmt0", "7", "icmp"});
    const Outcome none = tool("zv_tcpdump", {"-t", "1", "-i", "mgmt0", "7", "icmp and host 127.42.0.99"});
    pinger.join();
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_NE(got.out.find("127.42.0.0 > 127.42.0.7: ICMP echo request"), std::string::npos) << got.out;
    EXPECT_NE(got.out.find("127.42.0.7 > 127.42.0.0: ICMP echo reply"), std::string::npos) << got.out;
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(none.out.find("ICMP"), std::string::npos) << none.out;
    EXPECT_EQ(tool("zv_remote", {"7", kCaptureEnds}).status, 0) << "the capture was stopped";
}

TEST_F(Network, CaptureStreamsPcap) {
    ASSERT_EQ(lab({"start", "7"}).status, 0);
    const Outcome got = as_control_host(
        {"/bin/sh", "-c",
         "timeout 3 \"$0\" capture 7 mgmt0 icmp > \"$1\" & sleep 0.5; ping -c 4 -i 0.2 127.42.0.7 >/dev/null; wait",
         bin("zvlab"), dir.path() + "/capture.pcap"});
    EXPECT_EQ(got.status, 0) << got.err;
    const std::string pcap = read_file(dir.path() + "/capture.pcap");
    ASSERT_GE(pcap.size(), 24u);
    EXPECT_EQ(pcap.substr(0, 4), std::string("\xd4\xc3\xb2\xa1", 4)) << "a pcap file";
    const Outcome read = run("/usr/bin/tcpdump", {"-n", "-r", dir.path() + "/capture.pcap"});
    EXPECT_NE(read.out.find("127.42.0.7 > 127.42.0.0: ICMP echo reply"), std::string::npos) << read.out;
    EXPECT_EQ(lab({"capture", "7", "eth9"}).status, 2);
}

TEST_F(Network, MobileConnectionIsTheInterface) {
    ASSERT_EQ(lab({"mobile", "7", "10.64.0.2"}).status, 0);
    ASSERT_EQ(lab({"start", "7"}).status, 0);
    ASSERT_EQ(lab({"mobile", "7", "down"}).status, 0);
    EXPECT_EQ(tool("zv_status", {"7", "ppp", "IP"}).out, "Unassigned");
    std::thread later([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        lab({"mobile", "7", "10.64.0.3"});
    });
    const Outcome got = tool("zv_mobileready", {"-t", "10", "7"});
    later.join();
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_GE(std::atoi(got.out.c_str()), 2);
    EXPECT_EQ(tool("zv_status", {"7", "ppp", "IP"}).out, "10.64.0.3");
    EXPECT_EQ(on_router("7", "ip -o -4 address show dev wwan0 | grep -c 10.64.0.3/32"), "1");
    EXPECT_EQ(lab({"mobile", "7", "10.64.0.300"}).status, 1);
    // A reboot takes it down; it comes back after the router.
    ASSERT_EQ(lab({"config", "mobile_up_delay", "2"}).status, 0);
    ASSERT_EQ(lab({"reboot", "7", "--down", "0"}).status, 0);
    EXPECT_EQ(tool("zv_status", {"7", "ppp", "IP"}).out, "Unassigned");
    const Outcome back = tool("zv_mobileready", {"-t", "10", "7"});
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(tool("zv_status", {"7", "ppp", "IP"}).out, "10.64.0.3");
}

// ppp's State and IP are the router's own, read from its wwan0: zv_status,
// zvlab status and the dashboard's view of the router show them alike,
// whatever lines of theirs an older lab left in its file.
TEST_F(Network, PppIsReadAlikeEveryWay) {
    struct Case {
        const char* name;
        const char* mobile;  // zvlab mobile's argument
        const char* shown;
    };
    const Case cases[] = {
        {.name = "down", .mobile = "down", .shown = "State: down\r\nIP: Unassigned\r\nSignal: -71dBm"},
        {.name = "up", .mobile = "10.64.0.2", .shown = "State: up\r\nIP: 10.64.0.2\r\nSignal: -71dBm"},
    };
    ASSERT_EQ(lab({"start", "7"}).status, 0);
    ASSERT_EQ(tool("zv_remote", {"7", "printf 'State: up\\nIP: Unassigned\\n' > /var/status/ppp"}).status, 0);
    ASSERT_EQ(lab({"status", "7", "ppp", "Signal", "-71dBm"}).status, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(lab({"mobile", "7", c.mobile}).status, 0);
        const Outcome tool_said = tool("zv_status", {"7", "ppp"});
        EXPECT_EQ(tool_said.out, c.shown);
        const Outcome lab_said = lab({"status", "7", "ppp"});
        EXPECT_EQ(lab_said.status, 0) << lab_said.err;
        EXPECT_EQ(lab_said.out, c.shown);
        EXPECT_EQ(lab_said.err, "");
        const nlohmann::json page = dashboard_page(7);
        const nlohmann::json expected = {{"category", "ppp"}, {"text", c.shown}};
        EXPECT_EQ(page["status"], nlohmann::json::array({expected})) << page.dump();
    }
    // Read from the router alone, and while it is up: a look starts nothing.
    ASSERT_EQ(lab({"stop", "7"}).status, 0);
    EXPECT_EQ(dashboard_page(7)["status"], nlohmann::json::array());
    const Outcome service = lab({"service", "status"});
    EXPECT_NE(service.out.find("router 7: stopped\n"), std::string::npos) << service.out;
}

// What the router computes is not the lab's to write: refused, naming the
// command that sets it, and the file left alone; its other lines are.
TEST_F(Network, PppStateAndAddressAreNotWritten) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        const char* err;
    };
    const Case cases[] = {
        {.name = "IP",
         .args = {"status", "7", "ppp", "IP", "10.64.0.2"},
         .status = 1,
         .err = "zvlab: status ppp IP is the mobile connection's, which the router reads from its wwan0: set it "
                "with zvlab mobile 7 <address>|down\nTry 'zvlab --help'.\n"},
        {.name = "State",
         .args = {"status", "7", "ppp", "State", "up"},
         .status = 1,
         .err = "zvlab: status ppp State is the mobile connection's, which the router reads from its wwan0: set it "
                "with zvlab mobile 7 <address>|down\nTry 'zvlab --help'.\n"},
        {.name = "another entry", .args = {"status", "7", "ppp", "Operator", "Lab"}, .status = 0, .err = ""},
        {.name = "another category", .args = {"status", "7", "wan", "IP", "10.0.0.1"}, .status = 0, .err = ""},
        {.name = "a name without a value", .args = {"status", "7", "ppp", "Operator"}, .status = 1,
         .err = "zvlab: status needs a router id and a category, then a name and a value to set one\n"
                "Try 'zvlab --help'.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome got = lab(c.args);
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.err, c.err);
    }
    EXPECT_EQ(read_file(dir.path() + "/routers/7/var/status/ppp"), "Operator: Lab\n");
    EXPECT_EQ(tool("zv_status", {"7", "ppp"}).out, "State: down\r\nIP: Unassigned\r\nOperator: Lab");
    const Outcome unknown = lab({"status", "7", "nothing"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_EQ(unknown.out, "");
    EXPECT_EQ(unknown.err, "zvlab: status: unknown category: nothing\n");
}

}  // namespace
}  // namespace zvtest

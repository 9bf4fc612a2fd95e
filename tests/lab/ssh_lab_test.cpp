// What the lab's own commands do with real routers: accept-key, list,
// disconnect and add, and what the request log says of them.
#include <algorithm>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "ssh_server.hpp"

namespace zvtest {
namespace {

// The known_hosts lines of a host, in the lab's file.
std::vector<std::string> entries(const std::string& known_hosts, int port) {
    std::vector<std::string> found;
    std::istringstream lines(known_hosts);
    const std::string token = "[127.0.0.1]:" + std::to_string(port) + " ";
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(token, 0) == 0) found.push_back(line.substr(token.size()));
    return found;
}

// "<type> <key>" of a server's host key, as known_hosts holds it.
std::string host_key(const SshServer& server) {
    const std::string text = read_file(server.file("/etc/ssh/host_key.pub"));
    // Cuts at the second space, which drops the comment at the end of the key file: "ssh-ed25519
    // AAAA me@host" gives "ssh-ed25519 AAAA".
    return text.substr(0, text.find(' ', text.find(' ') + 1));
}

// A lab with several real routers, each on a server of its own.
using RealRouters = LabTest;

// Routers 41 to 46, two threads for each in every round: accept-key and a command both run while
// the others do the same, all of them on one known_hosts file. An update made from an outdated
// reading of that file would lose another router's entry.
TEST_F(RealRouters, AcceptKeyAtOnceOnManyRoutersKeepsEveryEntry) {
    constexpr int kRouters = 6, kFirst = 41;
    // Declared before the servers, so that the servers are destroyed first, while the directories
    // they run in still exist.
    std::vector<std::unique_ptr<TempDir>> homes;
    std::vector<std::unique_ptr<SshServer>> servers;
    for (int i = 0; i < kRouters; ++i) {
        homes.push_back(std::make_unique<TempDir>());
        servers.push_back(std::make_unique<SshServer>(homes.back()->path()));
        // The server's constructor reports through ASSERT, which returns only from the function it
        // stands in. Without this check the test would go on with a server that never started.
        ASSERT_FALSE(HasFatalFailure());
        const Outcome added = lab({"add", std::to_string(kFirst + i), "--real", "--address", "127.0.0.1", "--port",
                                   std::to_string(servers.back()->port()), "--user", "router", "--password-stdin"},
                                  std::string(kPassword) + "\n");
        ASSERT_EQ(added.status, 0) << added.err;
    }
    // One command on each router in turn shows that all of them can be reached before anything
    // runs at once.
    for (int i = 0; i < kRouters; ++i) ASSERT_EQ(tool("zv_remote", {std::to_string(kFirst + i), "true"}).status, 0);
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Every router's key accepted at once, while requests record keys.
        std::vector<Outcome> accepted(kRouters), ran(kRouters);
        std::vector<std::thread> threads;
        for (int i = 0; i < kRouters; ++i) {
            const std::string id = std::to_string(kFirst + i);
            // `i` and `id` are captured by value because they change while the thread runs. The
            // vectors have their full size beforehand and each thread writes one element of its
            // own, so no lock is needed.
            threads.emplace_back([&, i, id] { accepted[i] = lab({"accept-key", id}); });
            threads.emplace_back([&, i, id] { ran[i] = tool("zv_remote", {id, "true"}); });
        }
        // The results and the file are read only after every writer is done.
        for (std::thread& thread : threads) thread.join();
        const std::string known = read_file(dir.path() + "/known_hosts");
        for (int i = 0; i < kRouters; ++i) {
            SCOPED_TRACE("router " + std::to_string(kFirst + i));
            EXPECT_EQ(accepted[i].status, 0) << accepted[i].err;
            EXPECT_EQ(ran[i].status, 0) << ran[i].err;
            // Comparing with a list of exactly one key catches a lost entry (no element), a
            // doubled one (two) and a wrong key alike.
            EXPECT_EQ(entries(known, servers[i]->port()), std::vector<std::string>{host_key(*servers[i])}) << known;
        }
    }
}

TEST_F(RealRouter, ListShowsWhetherItHasASession) {
    // Its state and the reason, as the table shows them too.
    const auto state = [this] {
        const Outcome got = lab({"list", "--json"});
        const auto listed = nlohmann::json::parse(got.out);
        return std::pair{listed["routers"][0]["state"], listed["routers"][0]["reason"]};
    };
    // Adding the router in SetUp has started no service, so the reason is the missing service and
    // not the router.
    EXPECT_EQ(state(), std::pair(nlohmann::json("no session"), nlohmann::json("no lab service runs")));
    ASSERT_EQ(tool("zv_remote", {"40", "true"}).status, 0);
    EXPECT_EQ(state(), std::pair(nlohmann::json("connected"), nlohmann::json("session to 127.0.0.1:" + std::to_string(server->port()))));
    ASSERT_EQ(lab({"disconnect", "40"}).status, 0);
    // The state is the same as at the start but the reason is not: here a session existed and was
    // ended on request.
    EXPECT_EQ(state(), std::pair(nlohmann::json("no session"), nlohmann::json("dropped")));
}

TEST_F(RealRouter, DisconnectOfARouterWithoutASessionSaysSo) {
    // Added without --real, so router 7 is a simulated one beside the real router 40.
    ASSERT_EQ(lab({"add", "7"}).status, 0);
    struct Case {
        const char* router;
        std::string err;
        int status;
    };
    // Only the first two are errors. Router 40 is real but has run no command yet, so there is
    // nothing to drop, and that counts as success without a message.
    for (const Case& c : {Case{.router = "7", .err = "zvlab: router 7 is simulated: it has no SSH session\n", .status = 2},
                          Case{.router = "99",
                               .err = "zvlab: no router 99 in the lab (add it with: zvlab add 99)\n",
                               .status = 2},
                          Case{.router = "40", .err = "", .status = 0}}) {
        SCOPED_TRACE(c.router);
        const Outcome got = lab({"disconnect", c.router});
        EXPECT_EQ(got.err, c.err);
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.out, "");
    }
}

// Whether this machine has ::1 to connect to.
bool has_ipv6_loopback() {
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    // The port is left at 0, which lets the kernel choose one, so the bind depends on the address
    // and not on a port being taken.
    const bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) close(fd);
    return bound;
}

TEST_F(RealRouter, AnIPv6AddressIsWrittenInBracketsAndAFailureHasItsReasonInTheLog) {
    if (!has_ipv6_loopback()) GTEST_SKIP() << "no ::1 here";
    const std::string closed = std::to_string(free_port());
    // Router 40 is in the lab already, from SetUp. Adding it again must move it to the new
    // address.
    const Outcome added = lab({"add", "40", "--real", "--address", "::1", "--port", closed, "--user", "router",
                               "--password-stdin"},
                              std::string(kPassword) + "\n");
    EXPECT_EQ(added.out, "real router 40 at [::1]:" + closed + " over SSH\n");
    const Outcome got = tool("zv_remote", {"40", "true"});
    EXPECT_EQ(got.status, 120);
    // The same sentence is expected on stderr and, in quotes, in the log. The brackets keep the
    // port apart from the address's own colons, as in "[::1]:40123".
    const std::string why = "router 40 ([::1]:" + closed + "): connection refused";
    EXPECT_EQ(got.err, why + "\n");
    const std::string log = read_file(dir.path() + "/requests.log");
    EXPECT_NE(log.find(" router 40 remote_process command \"true\" result -1 reason \"" + why + "\" "),
              std::string::npos)
        << log;
}

}  // namespace
}  // namespace zvtest

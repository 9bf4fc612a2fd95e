// Two labs, each in its own directory and standing for a control host of
// its own, share one store on a PostgreSQL server that the test runs.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "cspipe.h"
#include "harness.hpp"
#include "postgresql_server.hpp"
#include "wire.h"

namespace zvtest {
namespace {

const client_request kChanges[] = {remote_change_address, remote_change_port, remote_change_user, remote_change_pass,
                                   remote_change_protocol};
const client_request kStatuses[] = {remote_status_address, remote_status_port, remote_status_user,
                                    remote_status_pass, remote_status_protocol};

struct Answer {
    int result;
    std::string text;
};

// A request of the lab in `dir`, as a tool there makes it.
Answer request(const TempDir& dir, int router, client_request code, const char* parameter) {
    setenv("ZV_LAB_DIR", dir.path().c_str(), 1);
    char answer[8192];
    const int result = pipe_request(router, code, parameter, answer);
    unsetenv("ZV_LAB_DIR");
    return {result, answer};
}

std::string host_of(const TempDir& dir) {
    char name[HOST_NAME_MAX + 1] = {};
    gethostname(name, sizeof name - 1);
    return std::string(name) + ":" + std::filesystem::canonical(dir.path()).string();
}

class SharedStore : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.running()) << server.error;
        location = server.database("shared");
        ASSERT_EQ(server.error, "");
        for (const TempDir* dir : {&a, &b}) ASSERT_EQ(lab(*dir, {"create", "--store", location}).status, 0);
    }
    void TearDown() override {
        for (const TempDir* dir : {&a, &b, &c}) EXPECT_EQ(lab(*dir, {"service", "stop"}).status, 0);
    }
    Outcome lab(const TempDir& dir, const std::vector<std::string>& args, const std::string& input = "") {
        return run(bin("zvlab"), args, {"ZV_LAB_DIR=" + dir.path()}, input);
    }
    Outcome tool(const TempDir& dir, const std::string& name, const std::vector<std::string>& args) {
        return run(bin(name), args, {"ZV_LAB_DIR=" + dir.path()});
    }
    // A real router, which every lab reaches (here: a port where none listens).
    void add_real(const TempDir& dir, int router) {
        ASSERT_EQ(lab(dir, {"add", std::to_string(router), "--real", "--address", "127.0.0.1", "--port", "1", "--user",
                            "admin", "--password-stdin"},
                      "pw\n")
                      .status,
                  0);
    }

    long long generation() {
        const auto counted = server.query("shared", "SELECT n FROM generation");
        return counted.size() == 1 ? std::stoll(counted[0]) : -1;
    }
    // Stops the backend of the lab's listener (not `not_this`) between two
    // statements, as a backend that hung holds nothing; 0 when it cannot.
    pid_t freeze_listener(const TempDir& dir, pid_t not_this = 0) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < until) {
            const auto pids =
                server.query("shared", "SELECT l.pid FROM snapshot_listeners AS l JOIN pg_stat_activity AS s ON "
                                       "s.pid = l.pid WHERE s.state = 'idle' AND l.host = '" +
                                           host_of(dir) + "'");
            const pid_t pid = pids.size() == 1 ? std::stoi(pids[0]) : 0;
            if (pid == 0 || pid == not_this) {
                usleep(20000);
                continue;
            }
            if (!server.freeze(pid)) return 0;
            for (int tries = 0; process_state(pid) != 'T' && tries < 10000; ++tries) usleep(1000);
            if (server.query("shared", "SELECT state FROM pg_stat_activity WHERE pid = " + std::to_string(pid)) ==
                std::vector<std::string>{"idle"})
                return pid;
            kill(pid, SIGCONT);
        }
        return 0;
    }
    static char process_state(pid_t pid) {
        const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        const auto named = stat.rfind(") ");
        return named == std::string::npos || named + 2 >= stat.size() ? '?' : stat[named + 2];
    }

    PostgresqlServer server;  // first made, last gone
    TempDir a, b, c;
    std::string location;
};

// 100 tools at once through each lab, each changing a setting of its own:
// every change is in the store, and each lab reads what the other changed.
TEST_F(SharedStore, ParallelChangesThroughBothLabsAreAllKept) {
    constexpr int kPerLab = 100;
    for (int router = 1; router <= 2 * kPerLab / 5; ++router) add_real(router % 2 ? a : b, router);
    const auto value = [](int change) { return "v" + std::to_string(change); };
    std::vector<pid_t> tools;
    for (int change = 0; change < 2 * kPerLab; ++change) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
            _exit(request(change < kPerLab ? a : b, 1 + change / 5, kChanges[change % 5], value(change).c_str())
                              .result == 0
                      ? 0
                      : 1);
        tools.push_back(pid);
    }
    for (const pid_t pid : tools) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int change = 0; change < 2 * kPerLab; ++change) {
        SCOPED_TRACE(change);
        const TempDir& other = change < kPerLab ? b : a;
        const Answer got = request(other, 1 + change / 5, kStatuses[change % 5], nullptr);
        EXPECT_EQ(got.result, 0);
        EXPECT_EQ(got.text, value(change));
    }
    const Outcome remoteinfo = tool(a, "zv_remoteinfo", {"-p", "40"});
    EXPECT_EQ(remoteinfo.out, value(196));
    EXPECT_EQ(remoteinfo.status, 0);
}

// A change through one lab is what the other lab's very next tool reads,
// from that lab's own snapshot, which its service keeps current: through
// the library, as zv_remotechange makes it, or zvlab, over and over. A service that died vouches for its
// snapshot no longer.
TEST_F(SharedStore, AChangeThroughOneLabIsWhatTheOthersNextToolReads) {
    add_real(a, 5);
    for (const TempDir* dir : {&a, &b}) ASSERT_EQ(lab(*dir, {"service", "start"}).status, 0);
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        const TempDir& from = i % 2 ? a : b;
        const TempDir& to = i % 2 ? b : a;
        ASSERT_EQ(request(from, 5, remote_change_port, std::to_string(6000 + i).c_str()).result, 0);
        EXPECT_EQ(tool(to, "zv_remoteinfo", {"-p", "5"}).out, std::to_string(6000 + i));
        ASSERT_EQ(lab(from, {"product", "5", "p" + std::to_string(i)}).status, 0);
        EXPECT_EQ(tool(to, "zv_checkproduct", {"5"}).out, "p" + std::to_string(i));
    }
    for (const TempDir* dir : {&a, &b})  // the snapshots answered: no service was asked
        EXPECT_EQ(read_file(dir->path() + "/requests.log").find("remote_status_port"), std::string::npos);

    const std::string status = lab(b, {"service", "status"}).out;
    ASSERT_NE(status.find(": pid "), std::string::npos) << status;
    const pid_t service = std::stoi(status.substr(status.find(": pid ") + 6));
    ASSERT_EQ(kill(service, SIGKILL), 0);
    while (kill(service, 0) == 0) usleep(10000);
    ASSERT_EQ(request(a, 5, remote_change_port, "7000").result, 0);
    EXPECT_EQ(tool(b, "zv_remoteinfo", {"-p", "5"}).out, "7000");
}

// A lab that moves from its own lab.db to the shared store reads the
// shared one at once: the snapshot of the file it had is not believed.
TEST_F(SharedStore, ALabMovedToTheSharedStoreReadsIt) {
    ASSERT_EQ(lab(c, {"create"}).status, 0);
    ASSERT_EQ(lab(c, {"add", "7", "--port", "1111"}).status, 0);
    ASSERT_EQ(tool(c, "zv_remoteinfo", {"-p", "7"}).out, "1111");
    ASSERT_EQ(lab(c, {"create", "--store", location}).status, 0);
    add_real(a, 7);
    EXPECT_EQ(tool(c, "zv_remoteinfo", {"-p", "7"}).out, "1");
}

// The server goes away while tools run: every request ends, those it was
// gone for with a negative result that says why; once it is back, both
// labs' next requests work without a hand laid on them.
TEST_F(SharedStore, ServerStoppedMidRunIsNoAnswerAndItsRestartIsNoticed) {
    add_real(a, 5);
    ASSERT_EQ(request(a, 5, remote_change_port, "1000").result, 0);
    ASSERT_EQ(request(b, 5, remote_status_port, nullptr).text, "1000");
    std::vector<pid_t> tools;
    for (int t = 0; t < 10; ++t) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            bool told = true;
            for (int i = 0; i < 40; ++i) {
                const Answer got = request(t % 2 ? a : b, 5, remote_change_user, ("u" + std::to_string(i)).c_str());
                told &= got.result == 0 || got.text.find("cannot use the lab store") != std::string::npos;
                usleep(20000);
            }
            _exit(told ? 0 : 1);
        }
        tools.push_back(pid);
    }
    usleep(200000);
    ASSERT_TRUE(server.stop());
    for (const pid_t pid : tools) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (const TempDir* dir : {&a, &b}) {
        const Answer down = request(*dir, 5, remote_status_port, nullptr);
        EXPECT_LT(down.result, 0);
        EXPECT_NE(down.text.find("cannot use the lab store postgresql://zvlab@127.0.0.1:"), std::string::npos)
            << down.text;
        const Outcome remoteinfo = tool(*dir, "zv_remoteinfo", {"-p", "5"});
        EXPECT_EQ(remoteinfo.status, 2);
        EXPECT_EQ(remoteinfo.out, "");
        const Outcome listed = lab(*dir, {"list"});
        EXPECT_EQ(listed.status, 2);
        EXPECT_NE(listed.err.find("cannot use the lab store"), std::string::npos) << listed.err;
    }
    ASSERT_TRUE(server.start()) << server.error;
    EXPECT_EQ(request(b, 5, remote_change_port, "2000").result, 0);
    const Answer back = request(a, 5, remote_status_port, nullptr);
    EXPECT_EQ(back.result, 0);
    EXPECT_EQ(back.text, "2000");
}

// Two hosts add router 9 at the same moment: one has it, the other is
// told whose it is, and keeps no root of it.
TEST_F(SharedStore, ConcurrentAddOfOneIdGivesOneRouterAndOneRefusal) {
    for (const int router : {9, 10, 11, 12, 13}) {
        SCOPED_TRACE(router);
        const std::string id = std::to_string(router);
        Outcome got_a, got_b;
        std::thread first([&] { got_a = lab(a, {"add", id}); });
        std::thread second([&] { got_b = lab(b, {"add", id}); });
        first.join();
        second.join();
        ASSERT_EQ((got_a.status == 0) + (got_b.status == 0), 1) << got_a.err << got_b.err;
        const bool a_won = got_a.status == 0;
        const Outcome& refused = a_won ? got_b : got_a;
        EXPECT_EQ(refused.status, 2);
        EXPECT_EQ(refused.err, "zvlab: router " + id + " is simulated on " + host_of(a_won ? a : b) +
                                   " already (remove it there first)\n");
        EXPECT_FALSE(std::filesystem::exists((a_won ? b : a).path() + "/routers/" + id));
        EXPECT_TRUE(std::filesystem::exists((a_won ? a : b).path() + "/routers/" + id + "/etc"));
    }
    for (const TempDir* dir : {&a, &b}) EXPECT_EQ(lab(*dir, {"list", "--ids"}).out, "9\n10\n11\n12\n13\n");
}

// Both labs link the same two interfaces at once, naming the ends each its
// own way round, over and over: one link each time, which both list once
// and either removes; every other add is told of the link that is there.
TEST_F(SharedStore, ConcurrentLinkOfTheSameInterfacesFromBothLabsIsOneLink) {
    constexpr int kPerLab = 25;
    for (const char* router : {"6102", "6103"}) ASSERT_EQ(lab(a, {"add", router}).status, 0);
    for (int trial = 0; trial < 2; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        std::vector<Outcome> got(2 * kPerLab);
        std::vector<std::thread> adds;
        for (int i = 0; i < 2 * kPerLab; ++i)
            adds.emplace_back([&, i] {
                got[i] = i % 2 ? lab(b, {"link", "add", "6103:d1", "6102:d1"})
                               : lab(a, {"link", "add", "6102:d1", "6103:d1"});
            });
        for (std::thread& add : adds) add.join();
        int added = 0;
        std::string listed_as;  // as the add that won named it
        for (int i = 0; i < 2 * kPerLab; ++i) {
            if (got[i].status == 0) {
                ++added;
                listed_as = i % 2 ? "6103:d1 6102:d1" : "6102:d1 6103:d1";
                continue;
            }
            EXPECT_EQ(got[i].status, 2);
            EXPECT_EQ(got[i].err,
                      std::string("zvlab: router ") + (i % 2 ? "6103" : "6102") + "'s d1 is on a link already\n");
        }
        EXPECT_EQ(added, 1);
        for (const TempDir* dir : {&a, &b}) {
            const Outcome listed = lab(*dir, {"link", "list"});
            EXPECT_EQ(listed.status, 0) << listed.err;
            EXPECT_EQ(listed.out, listed_as + " up, delay 0 ms, jitter 0 ms, loss 0 %, rate unlimited\n");
        }
        const Outcome removed = lab(trial ? a : b, {"link", "remove", "6102:d1", "6103:d1"});
        EXPECT_EQ(removed.status, 0) << removed.err;
        EXPECT_EQ(lab(a, {"link", "list"}).out, "");
    }
}

// Both labs link one interface at once, each to another router's, over
// and over: the interface is on one link each time, and every other add
// is told it is on a link already.
TEST_F(SharedStore, ConcurrentLinksOfOneInterfaceFromBothLabsAreOneLink) {
    constexpr int kPerLab = 10;
    for (const char* router : {"6102", "6103", "6104"}) ASSERT_EQ(lab(a, {"add", router}).status, 0);
    for (int trial = 0; trial < 5; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        std::vector<Outcome> got(2 * kPerLab);
        std::vector<std::thread> adds;
        for (int i = 0; i < 2 * kPerLab; ++i)
            adds.emplace_back([&, i] {
                got[i] = i % 2 ? lab(b, {"link", "add", "6102:d1", "6104:d1"}) : lab(a, {"link", "add", "6102:d1", "6103:d1"});
            });
        for (std::thread& add : adds) add.join();
        int added = 0;
        for (const Outcome& one : got) {
            if (one.status == 0) {
                ++added;
                continue;
            }
            EXPECT_EQ(one.status, 2);
            EXPECT_EQ(one.err, "zvlab: router 6102's d1 is on a link already\n");
        }
        EXPECT_EQ(added, 1);
        const Outcome listed = lab(a, {"link", "list"});
        EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), 1) << listed.out;
        EXPECT_EQ(listed.out.rfind("6102:d1 610", 0), 0u) << listed.out;
        for (const char* other : {"6103:d1", "6104:d1"}) (void)lab(a, {"link", "remove", "6102:d1", other});
        EXPECT_EQ(lab(a, {"link", "list"}).out, "");
    }
}

// Nothing carries a link between routers that two hosts simulate: it is
// refused, naming both, and not stored.
TEST_F(SharedStore, LinkBetweenRoutersOfTwoHostsIsRefused) {
    ASSERT_EQ(lab(a, {"add", "6102"}).status, 0);
    ASSERT_EQ(lab(b, {"add", "6103"}).status, 0);
    for (const TempDir* dir : {&a, &b}) {
        const Outcome refused = lab(*dir, {"link", "add", "6102:d1", "6103:d1"});
        EXPECT_EQ(refused.status, 2);
        EXPECT_EQ(refused.err, "zvlab: router 6102 is simulated on " + host_of(a) + " and router 6103 on " +
                                   host_of(b) + ": a link joins routers of one host\n");
    }
    EXPECT_EQ(lab(a, {"link", "list"}).out, "");
}

// A simulated router runs where it was added; its settings and records are
// everyone's. A real router is reached from every lab.
TEST_F(SharedStore, SimulatedRouterRunsOnItsHostAndRealRoutersEverywhere) {
    ASSERT_EQ(lab(a, {"add", "7"}).status, 0);
    ASSERT_EQ(lab(a, {"product", "7", "XR-500"}).status, 0);
    const Outcome here = tool(a, "zv_remote", {"7", "echo here"});
    EXPECT_EQ(here.out, "here\n");
    EXPECT_EQ(here.status, 0);
    const std::string elsewhere = "router 7 is simulated on " + host_of(a);
    const Outcome there = tool(b, "zv_remote", {"7", "echo here"});
    EXPECT_EQ(there.status, ZV_WIRE_REFUSED);
    EXPECT_EQ(there.out, elsewhere + "\n");
    EXPECT_EQ(there.err, "");
    EXPECT_EQ(request(b, 7, remote_reconnect, nullptr).text, elsewhere);
    EXPECT_EQ(tool(b, "zv_remoteinfo", {"-p", "7"}).out, "22");
    EXPECT_EQ(tool(b, "zv_checkproduct", {"7"}).out, "XR-500");
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"status", "7", "ppp", "Signal", "-71dBm"}, {"log", "7", "slog", "x"}, {"start", "7"}}) {
        SCOPED_TRACE(args[0]);
        const Outcome refused = lab(b, args);
        EXPECT_EQ(refused.status, 2);
        EXPECT_EQ(refused.err, "zvlab: " + elsewhere + "\n");
    }
    const Outcome removed = lab(b, {"remove", "7"});
    EXPECT_EQ(removed.status, 2);
    EXPECT_EQ(removed.err, "zvlab: " + elsewhere + ": remove it there\n");
    EXPECT_NE(lab(b, {"list"}).out.find("router 7: address 127.42.0.7, port 22, user admin, password set, protocol "
                                        "sim, simulated on " +
                                        host_of(a) + "\n"),
              std::string::npos);
    EXPECT_EQ(lab(a, {"remove", "7"}).status, 0);
    EXPECT_EQ(lab(b, {"list", "--ids"}).out, "");

    add_real(b, 31);
    const Answer real = request(a, 31, remote_process, "true");
    EXPECT_LT(real.result, 0);
    EXPECT_EQ(real.text.find("simulated on"), std::string::npos) << real.text;
    EXPECT_NE(real.text.find("refused"), std::string::npos) << real.text;
}

// The store moves from a lab's own file to the server and back out: the
// same document, passwords only when asked for.
TEST_F(SharedStore, ExportFromSqliteImportIntoPostgresqlExportsTheSame) {
    ASSERT_EQ(lab(c, {"create"}).status, 0);
    ASSERT_EQ(lab(c, {"add", "7", "--password-stdin"}, "seven-pw\n").status, 0);
    add_real(c, 31);
    ASSERT_EQ(request(c, 7, remote_change_port, "2222").result, 0);  // current differs from default
    ASSERT_EQ(lab(c, {"sim", "7", "1", "8944", "2400", "\\N", "555"}).status, 0);
    ASSERT_EQ(lab(c, {"interface", "31", "2", "eth0", "192.168.1.1"}).status, 0);
    ASSERT_EQ(lab(c, {"product", "7", "XR \"500\" é"}).status, 0);

    const Outcome plain = lab(c, {"export"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.out.find("password"), std::string::npos);
    EXPECT_EQ(plain.out.find("seven-pw"), std::string::npos);
    const Outcome full = lab(c, {"export", "--passwords"});
    ASSERT_EQ(full.status, 0);
    EXPECT_NE(full.out.find("\"password\": \"seven-pw\""), std::string::npos) << full.out;
    EXPECT_NE(full.out.find("\"host\": \"" + host_of(c) + "\""), std::string::npos) << full.out;

    const Outcome imported = lab(a, {"import"}, full.out);
    ASSERT_EQ(imported.status, 0) << imported.err;
    EXPECT_EQ(lab(b, {"export", "--passwords"}).out, full.out);
    EXPECT_EQ(lab(a, {"export"}).out, plain.out);
    EXPECT_EQ(request(b, 7, remote_status_pass, nullptr).text, "seven-pw");
    ASSERT_EQ(request(b, 7, remote_default_conf, nullptr).result, 0);
    EXPECT_EQ(request(a, 7, remote_status_port, nullptr).text, "22");

    // Without passwords, an import keeps the ones the store has.
    ASSERT_EQ(lab(a, {"import"}, plain.out).status, 0);
    EXPECT_EQ(request(b, 7, remote_status_pass, nullptr).text, "seven-pw");
    const Outcome broken = lab(a, {"import"}, "{\"routers\": [{\"id\": 0}]}");
    EXPECT_EQ(broken.status, 2);
    EXPECT_EQ(broken.err.rfind("zvlab: cannot import the document: ", 0), 0u) << broken.err;
}

// A password never stands in the lab's settings, nor in what it says.
// In a lab of root, the labs that share a store each hold a range of uids
// of their own, recorded for each host's lab: a router runs as its lab's.
TEST_F(SharedStore, EachLabOfRootHasItsOwnRangeOfUids) {
    if (geteuid() != 0) GTEST_SKIP() << "an ordinary user's lab runs every router as the user's own uid";
    std::vector<long long> firsts;
    for (const auto& [dir, router] : {std::pair<const TempDir*, int>{&a, 7}, {&b, 8}}) {
        const std::string id = std::to_string(router);
        ASSERT_EQ(lab(*dir, {"add", id}).status, 0);
        ASSERT_EQ(tool(*dir, "zv_remote", {id, "touch /var/made_inside"}).status, 0);
        const auto first = server.query("shared", "SELECT first_uid FROM uid_ranges WHERE host = '" + host_of(*dir) + "'");
        ASSERT_EQ(first.size(), 1u) << host_of(*dir);
        firsts.push_back(std::stoll(first.front()));
        struct stat made {};
        ASSERT_EQ(lstat((dir->path() + "/routers/" + id + "/var/made_inside").c_str(), &made), 0);
        EXPECT_EQ(static_cast<long long>(made.st_uid), firsts.back() + router);
    }
    EXPECT_NE(firsts.front(), firsts.back());
}

TEST_F(SharedStore, LocationWithAPasswordIsRefusedWithoutSayingIt) {
    const std::string port = std::to_string(server.port());
    for (const std::string& given : {"postgresql://zvlab:sekrit@127.0.0.1:" + port + "/shared",
                                     "postgresql://zvlab@127.0.0.1:" + port + "/shared?password=sekrit"}) {
        SCOPED_TRACE(given);
        const Outcome refused = lab(c, {"create", "--store", given});
        EXPECT_EQ(refused.status, 2);
        EXPECT_EQ(refused.err.find("sekrit"), std::string::npos) << refused.err;
        EXPECT_NE(refused.err.find("~/.pgpass"), std::string::npos) << refused.err;
        EXPECT_FALSE(std::filesystem::exists(c.path() + "/lab.conf"));
    }
    const Outcome other = lab(a, {"create", "--store", server.socket_location("other")});
    EXPECT_EQ(other.status, 2);
    EXPECT_NE(other.err.find("has its store at postgresql://zvlab@127.0.0.1:" + port + "/shared"), std::string::npos)
        << other.err;
    const Outcome no_database = lab(c, {"create", "--store", server.socket_location("none")});
    EXPECT_EQ(no_database.status, 2);
    EXPECT_NE(no_database.err.find("database \"none\" does not exist"), std::string::npos) << no_database.err;
    const Outcome not_a_store = lab(c, {"create", "--store", "mysql://x/y"});
    EXPECT_EQ(not_a_store.status, 2);
    EXPECT_EQ(not_a_store.err, "zvlab: a store is postgresql://<host>[:<port>]/<database>, not mysql://x/y\n");
}

// The Unix socket serves as well as TCP; a server that takes connections
// and never answers is given up on within the lab's connect timeout.
TEST_F(SharedStore, UnixSocketAndAServerThatNeverAnswers) {
    ASSERT_EQ(lab(c, {"create", "--store", server.socket_location("shared")}).status, 0);
    add_real(a, 4);
    EXPECT_EQ(tool(c, "zv_remoteinfo", {"-u", "4"}).out, "admin");

    const int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(silent, 16), 0);
    getsockname(silent, reinterpret_cast<sockaddr*>(&address), &size);
    ASSERT_EQ(lab(b, {"config", "store_connect_timeout", "2"}).status, 0);
    std::ofstream(b.path() + "/lab.conf", std::ios::app)
        << "store = postgresql://zvlab@127.0.0.1:" << ntohs(address.sin_port) << "/shared\n";
    const Outcome remote = tool(b, "zv_remote", {"4", "true"});
    EXPECT_EQ(remote.status, 120);
    EXPECT_NE(remote.err.find("timeout expired"), std::string::npos) << remote.err;
    close(silent);
}

// A backend of the server that stops (SIGSTOP) while it serves the lab
// service: the one request it holds gets a negative result that names the
// store once the lab's deadline has passed, and the requests that come
// meanwhile are answered on other connections before it, over TCP and
// over the Unix socket alike.
TEST_F(SharedStore, FrozenBackendFailsItsOwnRequestAloneWithinTheDeadline) {
    constexpr int kDeadline = 10, kRequests = 6;
    ASSERT_EQ(lab(c, {"create", "--store", server.socket_location("shared")}).status, 0);
    for (const TempDir* dir : {&a, &c}) {
        SCOPED_TRACE(dir == &a ? "TCP" : "Unix socket");
        const int router = dir == &a ? 7 : 8;
        ASSERT_EQ(lab(*dir, {"config", "store_connect_timeout", std::to_string(kDeadline)}).status, 0);
        ASSERT_EQ(lab(*dir, {"add", std::to_string(router)}).status, 0);
        ASSERT_EQ(request(*dir, router, remote_process, "true").result, 0);  // the service, on one connection
        const auto backends =
            server.query("shared", "SELECT pid FROM pg_stat_activity WHERE application_name = 'zvlabd'");
        ASSERT_EQ(backends.size(), 1u) << server.error;
        struct Frozen {
            pid_t pid;
            ~Frozen() { kill(pid, SIGCONT); }
        } frozen{std::stoi(backends[0])};
        ASSERT_EQ(kill(frozen.pid, SIGSTOP), 0);

        const auto started = std::chrono::steady_clock::now();
        std::vector<pid_t> requests;
        for (int r = 0; r < kRequests; ++r) {
            const pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                const Answer got = request(*dir, router, remote_process, "echo answered");
                if (got.result == 0 && got.text == "answered") _exit(0);
                const bool store_named = got.text.find("cannot use the lab store postgresql://") == 0 &&
                                         got.text.find("no answer within 10 s") != std::string::npos;
                if (got.result < 0 && store_named) _exit(1);
                std::fprintf(stderr, "unexpected answer %d: %s\n", got.result, got.text.c_str());
                _exit(2);
            }
            requests.push_back(pid);
        }
        std::vector<int> outcomes;  // in the order the requests ended
        double failed_after = 0;
        while (outcomes.size() < requests.size()) {
            int status = 0;
            const pid_t done = waitpid(-1, &status, 0);
            ASSERT_GT(done, 0);
            if (std::find(requests.begin(), requests.end(), done) == requests.end()) continue;
            outcomes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
            if (outcomes.back() == 1)
                failed_after = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        }
        std::vector<int> expected(kRequests - 1, 0);
        expected.push_back(1);
        EXPECT_EQ(outcomes, expected);
        EXPECT_GE(failed_after, kDeadline - 1);
        EXPECT_LT(failed_after, kDeadline + 30);
        EXPECT_EQ(lab(*dir, {"service", "stop"}).status, 0);
    }
}

// Lab A's listener stands still (its backend stopped) for as long as the
// test runs: A's lookups read no value older than the store's deadline;
// B's changes are held up for that deadline once, not at each change; and
// a request to a router that A simulates waits for none of A's own
// changes held up meanwhile, though they take every connection A's service
// gives changes.
TEST_F(SharedStore, AFrozenListenerNeitherAnswersStaleNorHoldsUpOtherHosts) {
    constexpr int kDeadline = 4, kHeldChanges = 8;
    for (const TempDir* dir : {&a, &b})
        ASSERT_EQ(lab(*dir, {"config", "store_connect_timeout", std::to_string(kDeadline)}).status, 0);
    add_real(b, 5);
    ASSERT_EQ(lab(a, {"add", "7"}).status, 0);
    for (const TempDir* dir : {&a, &b}) ASSERT_EQ(lab(*dir, {"service", "start"}).status, 0);
    ASSERT_EQ(request(b, 5, remote_change_port, "1000").result, 0);
    ASSERT_EQ(tool(a, "zv_remoteinfo", {"-p", "5"}).out, "1000");

    const pid_t first = freeze_listener(a);
    ASSERT_NE(first, 0) << server.error;
    std::chrono::duration<double> changing{0};
    for (int i = 0; i < 4; ++i) {
        const std::string port = std::to_string(2000 + i);
        SCOPED_TRACE("port " + port);
        const auto began = std::chrono::steady_clock::now();
        ASSERT_EQ(request(b, 5, remote_change_port, port.c_str()).result, 0);
        const auto changed = std::chrono::steady_clock::now();
        changing += changed - began;
        // Past the deadline of the first change, whose wait for A ended there.
        do ASSERT_EQ(request(a, 5, remote_status_port, nullptr).text, port);
        while (i == 0 && std::chrono::steady_clock::now() < changed + std::chrono::seconds(kDeadline));
    }
    EXPECT_LT(changing.count(), 2 * kDeadline);

    const pid_t second = freeze_listener(a, first);  // the one it listens on now
    ASSERT_NE(second, 0) << server.error;
    const long long before = generation();
    std::vector<pid_t> changes;
    for (int i = 0; i < kHeldChanges; ++i) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) _exit(request(a, 5, remote_change_user, ("u" + std::to_string(i)).c_str()).result == 0 ? 0 : 1);
        changes.push_back(pid);
    }
    // Each stored, and waiting for the listeners.
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         generation() < before + kHeldChanges && std::chrono::steady_clock::now() < until;)
        usleep(10000);
    EXPECT_EQ(generation(), before + kHeldChanges);
    const Outcome remote = tool(a, "zv_remote", {"7", "true"});
    EXPECT_EQ(remote.status, 0) << remote.err;
    int status = 0;
    for (const pid_t pid : changes) EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "a change ended before the request";
    for (const pid_t pid : changes) {
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

// A host whose listener is there and never tells that it has a change
// (its service hung): the first change waits for it until the deadline and
// takes it off the listeners, and no change after waits for it.
TEST_F(SharedStore, AListenerThatNeverAnswersHoldsUpOneChangeAlone) {
    constexpr int kDeadline = 2;
    ASSERT_EQ(lab(b, {"config", "store_connect_timeout", std::to_string(kDeadline)}).status, 0);
    add_real(b, 5);
    const std::string conninfo = "host=" + server.socket_dir() + " port=" + std::to_string(server.port()) +
                                 " user=" + PostgresqlServer::kUser + " dbname=shared application_name='hung listener'";
    const std::unique_ptr<PGconn, decltype(&PQfinish)> hung(PQconnectdb(conninfo.c_str()), PQfinish);
    const std::unique_ptr<PGresult, decltype(&PQclear)> listed(
        PQexec(hung.get(), "INSERT INTO snapshot_listeners VALUES('hung', pg_backend_pid(), 0)"), PQclear);
    ASSERT_EQ(PQresultStatus(listed.get()), PGRES_COMMAND_OK) << PQerrorMessage(hung.get());
    std::vector<double> took;
    for (int i = 0; i < 4; ++i) {
        const auto began = std::chrono::steady_clock::now();
        ASSERT_EQ(request(b, 5, remote_change_port, std::to_string(2000 + i).c_str()).result, 0);
        took.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    }
    EXPECT_GE(took[0], kDeadline);
    EXPECT_LT(took[1] + took[2] + took[3], kDeadline);
    EXPECT_EQ(server.query("shared", "SELECT host FROM snapshot_listeners WHERE host = 'hung'"),
              std::vector<std::string>{});
}

}  // namespace
}  // namespace zvtest

// Real routers under load and when they misbehave: more requests than a
// session's channels, servers that never answer or stop answering, servers
// turning connections away at start, and changes of the access settings
// while requests run. The tests' own sshd stands for the router.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <vector>

#include "ssh_server.hpp"

namespace zvtest {
namespace {

using Clock = std::chrono::steady_clock;
struct Reply {
    int result = 0;
    std::string text;
};

// A command run on a router as the tools run it, from any thread.
Reply ask(int router, const std::string& command) {
    char text[8192];
    const int result = pipe_request(router, remote_process, command.c_str(), text);
    return {result, text};
}

// Requests sent at once to the routers given, the i-th with command(i);
// their answers and when each came.
struct Sent {
    std::vector<Reply> answers;
    std::vector<Clock::time_point> came;
};
template <typename Command>
Sent at_once(const std::vector<int>& routers, Command command) {
    Sent sent{std::vector<Reply>(routers.size()), std::vector<Clock::time_point>(routers.size())};
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < routers.size(); ++i)
        threads.emplace_back([&, i] {
            sent.answers[i] = ask(routers[i], command(i));
            sent.came[i] = Clock::now();
        });
    for (std::thread& thread : threads) thread.join();
    return sent;
}

// Polls for a file the router's command makes.
bool appears(const std::string& path) {
    for (int i = 0; i < 600 && !std::filesystem::exists(path); ++i) std::this_thread::sleep_for(50ms);
    return std::filesystem::exists(path);
}

// A request whose command says it began, then runs until released; a
// request never released is released when the test ends.
class HeldRequest {
public:
    explicit HeldRequest(const SshServer& server) : server_(server) {
        thread_ = std::thread([this] {
            answer_ = ask(40, "touch /var/data/began; while [ ! -e /var/data/go ]; do sleep 0.05; done; echo done");
        });
    }
    ~HeldRequest() { wait(); }
    bool began() const { return appears(server_.file("/var/data/began")); }
    Reply wait() {
        if (thread_.joinable()) {
            std::ofstream(server_.file("/var/data/go")).put('\n');
            thread_.join();
        }
        return answer_;
    }

private:
    const SshServer& server_;
    Reply answer_{};
    std::thread thread_;
};

// sshd's own limits: 10 channels a session, 10 connections starting at once.
class DefaultLimits : public RealRouter {
protected:
    DefaultLimits() { limits = ""; }
};

TEST_F(DefaultLimits, HundredRequestsAtOnceAllGetTheirAnswer) {
    struct Round {
        const char* sessions;
        int fewest_logins, most_logins;
    };
    // One session: the requests past its channels wait for one. Four: they
    // get more sessions, the first one among them.
    for (const Round& round : {Round{.sessions = "1", .fewest_logins = 1, .most_logins = 1},
                               Round{.sessions = "4", .fewest_logins = 2, .most_logins = 4}}) {
        SCOPED_TRACE(std::string("ssh_sessions_per_router ") + round.sessions);
        ASSERT_EQ(lab({"config", "ssh_sessions_per_router", round.sessions}).status, 0);
        const Sent sent = at_once(std::vector<int>(100, 40),
                                  [](std::size_t i) { return "sleep 0.3; echo " + std::to_string(i); });
        for (std::size_t i = 0; i < sent.answers.size(); ++i) {
            EXPECT_EQ(sent.answers[i].result, 0) << i << ": " << sent.answers[i].text;
            EXPECT_EQ(sent.answers[i].text, std::to_string(i));
        }
        EXPECT_GE(server->logins(), round.fewest_logins);
        EXPECT_LE(server->logins(), round.most_logins);
    }
}

TEST_F(RealRouter, RequestsToOneRouterRunAtOnce) {
    // Each command waits until all have begun: they end only when every one
    // of them runs at the same time (or after 30 s, each saying how many it saw).
    constexpr int kAtOnce = 10;
    const Sent sent = at_once(std::vector<int>(kAtOnce, 40), [](std::size_t i) {
        return "touch /var/data/at." + std::to_string(i) +
               "; n=0; while [ $(ls /var/data | grep -c '^at\\.') -lt " + std::to_string(kAtOnce) +
               " ] && [ $n -lt 600 ]; do sleep 0.05; n=$((n + 1)); done; ls /var/data | grep -c '^at\\.'";
    });
    for (const Reply& answer : sent.answers) {
        EXPECT_EQ(answer.result, 0) << answer.text;
        EXPECT_EQ(answer.text, std::to_string(kAtOnce));
    }
    EXPECT_EQ(server->logins(), 1) << "several channels at once on one session";
}

// The server lets a session have 3 channels.
class FewChannels : public RealRouter {
protected:
    FewChannels() { limits = "MaxSessions 3\nMaxStartups 200\n"; }
};

TEST_F(FewChannels, ChannelsInFlightFillEverySessionUpToTheLimits) {
    ASSERT_EQ(lab({"config", "ssh_sessions_per_router", "2"}).status, 0);
    // Each command counts those running beside it until six ran at once
    // (or for 30 s), then prints the most it saw.
    const Sent sent = at_once(std::vector<int>(12, 40), [](std::size_t i) {
        const std::string mine = "/var/data/run." + std::to_string(i);
        return "mkdir " + mine +
               "; m=0; n=0; while [ $n -lt 600 ]; do c=$(ls -d /var/data/run.* | wc -l); [ $c -gt $m ] && m=$c;"
               " [ $c -ge 6 ] && touch /var/data/full; [ -e /var/data/full ] && break; sleep 0.05; n=$((n + 1));"
               " done; rmdir " +
               mine + "; echo $m";
    });
    int most = 0;
    for (const Reply& answer : sent.answers) {
        EXPECT_EQ(answer.result, 0) << answer.text;
        most = std::max(most, std::atoi(answer.text.c_str()));
    }
    EXPECT_EQ(most, 6) << "two sessions of three channels each, and no more";
    EXPECT_EQ(server->logins(), 2);
}

TEST_F(RealRouter, SteadyStreamGetsMoreSessionsUpToTheLimit) {
    ASSERT_EQ(lab({"config", "ssh_sessions_per_router", "3"}).status, 0);
    // Sixteen callers one request after another, as long as it takes the
    // lab to reach its limit (at most a minute), and a while after.
    std::atomic<bool> reached{false};
    std::atomic<int> failed{0};
    const auto until = Clock::now() + 60s;
    std::vector<std::thread> callers;
    for (int i = 0; i < 16; ++i)
        callers.emplace_back([&] {
            for (int after = 0; after < 50 && Clock::now() < until; after += reached ? 1 : 0)
                if (const Reply got = ask(40, "echo ok"); got.result != 0 || got.text != "ok") ++failed;
        });
    while (Clock::now() < until && server->logins() < 3) std::this_thread::sleep_for(100ms);
    reached = true;
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(server->logins(), 3);
}

// A listener that takes connections and never says a word; it counts them.
class SilentListener {
public:
    SilentListener() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(fd_, 64) != 0) return;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        taker_ = std::thread([this] {
            for (int taken; (taken = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
                held_.push_back(taken);
                ++accepted_;
            }
        });
    }
    ~SilentListener() {
        shutdown(fd_, SHUT_RDWR);  // accept() returns
        if (taker_.joinable()) taker_.join();
        for (const int fd : held_) close(fd);
        close(fd_);
    }
    int port() const { return port_; }
    int accepted() const { return accepted_; }

private:
    int fd_, port_ = 0;
    std::atomic<int> accepted_{0};
    std::vector<int> held_;
    std::thread taker_;
};

TEST_F(RealRouter, RequestsWaitingOnOneAttemptHearItsOutcomeAtOnce) {
    const SilentListener silent;
    ASSERT_NE(silent.port(), 0);
    ASSERT_EQ(lab({"config", "ssh_connect_timeout", "5"}).status, 0);
    add(kPassword, silent.port());
    ASSERT_EQ(tool("zv_remoteinfo", {"-p", "40"}).status, 0);  // the service runs
    const Sent sent = at_once(std::vector<int>(20, 40), [](std::size_t) { return std::string("true"); });
    for (const Reply& answer : sent.answers) {
        EXPECT_LT(answer.result, 0);
        EXPECT_EQ(answer.text, "router 40 (127.0.0.1:" + std::to_string(silent.port()) + "): no answer within 5 s");
    }
    EXPECT_EQ(silent.accepted(), 1) << "one connection attempt for every request";
    const auto [first, last] = std::minmax_element(sent.came.begin(), sent.came.end());
    EXPECT_LT(*last - *first, 2500ms) << "not one connect timeout after another";
}

TEST_F(RealRouter, StoppedSessionIsFoundByItsKeepaliveAndReplaced) {
    ASSERT_EQ(lab({"config", "ssh_keepalive_interval", "1"}).status, 0);
    ASSERT_EQ(lab({"config", "ssh_keepalive_timeout", "3"}).status, 0);
    ASSERT_EQ(lab({"config", "request_timeout", "300"}).status, 0);
    HeldRequest held(*server);
    ASSERT_TRUE(held.began());
    const auto began = Clock::now();
    // The server's end of the connection stops: the command that stops it
    // hears nothing back either.
    const Reply stopper = ask(40, "kill -STOP $PPID");
    const Reply running = held.wait();
    EXPECT_LT(stopper.result, 0);
    EXPECT_EQ(stopper.text, "router 40 stopped answering");
    EXPECT_LT(running.result, 0);
    EXPECT_EQ(running.text, "router 40 stopped answering");
    EXPECT_LT(Clock::now() - began, 100s) << "found by the keepalive, long before the request's own limit";
    EXPECT_EQ(tool("zv_remote", {"40", "echo back"}).out, "back\n");
    EXPECT_EQ(server->logins(), 2);
}

// Whether the server's process whose number the router's command wrote
// to `path` stops.
bool stops(const SshServer& server, const std::string& path) {
    if (!appears(server.file(path))) return false;
    std::string pid = read_file(server.file(path));
    pid = pid.substr(0, pid.find('\n'));
    for (int i = 0; i < 600 && !server.stopped(pid); ++i) std::this_thread::sleep_for(50ms);
    return server.stopped(pid);
}

TEST_F(RealRouter, RequestsDuringAHangGoToAnotherSession) {
    ASSERT_EQ(lab({"config", "ssh_sessions_per_router", "4"}).status, 0);
    ASSERT_EQ(lab({"config", "ssh_keepalive_interval", "20"}).status, 0);
    ASSERT_EQ(lab({"config", "ssh_keepalive_timeout", "20"}).status, 0);
    ASSERT_EQ(lab({"config", "request_timeout", "300"}).status, 0);
    // The request in flight stops its session's server.
    Reply hung;
    Clock::time_point verdict;
    std::thread in_flight([&] {
        hung = ask(40, "echo $PPID >/var/data/server; kill -STOP $PPID");
        verdict = Clock::now();
    });
    if (!stops(*server, "/var/data/server")) {
        in_flight.join();
        FAIL() << "the server did not stop: " << hung.text;
    }
    const auto stop = Clock::now();
    // Requests that come at once as the server stops, and more once those
    // are answered.
    std::vector<Sent> rounds;
    for (int round = 0; round < 2; ++round)
        rounds.push_back(at_once(std::vector<int>(20, 40), [](std::size_t i) { return "echo " + std::to_string(i); }));
    in_flight.join();
    EXPECT_LT(hung.result, 0);
    EXPECT_EQ(hung.text, "router 40 stopped answering");
    for (std::size_t round = 0; round < rounds.size(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (std::size_t i = 0; i < rounds[round].answers.size(); ++i) {
            EXPECT_EQ(rounds[round].answers[i].result, 0) << i << ": " << rounds[round].answers[i].text;
            EXPECT_EQ(rounds[round].answers[i].text, std::to_string(i));
            EXPECT_LT(rounds[round].came[i] - stop, (verdict - stop) / 2) << i << ": well before the hang's verdict";
        }
    }
    EXPECT_GE(server->logins(), 2);
    EXPECT_LE(server->logins(), 4) << "within ssh_sessions_per_router";
}

// The server turns away connections past its second one still starting.
class FewStartups : public RealRouter {
protected:
    FewStartups() { limits = "MaxSessions 200\nMaxStartups 2\n"; }
};

TEST_F(FewStartups, ColdConnectionsTurnedAwayAreTriedAgain) {
    // Time enough for the tries of all on a loaded machine: what is tested
    // is that they are made.
    ASSERT_EQ(lab({"config", "ssh_connect_timeout", "60"}).status, 0);
    std::vector<int> routers;
    for (int router = 41; router < 60; ++router) {
        add(kPassword, 0, router);
        routers.push_back(router);
    }
    ASSERT_EQ(tool("zv_remoteinfo", {"-p", "40"}).status, 0);  // the service runs
    const Sent sent = at_once(routers, [&routers](std::size_t i) { return "echo " + std::to_string(routers[i]); });
    for (std::size_t i = 0; i < routers.size(); ++i) {
        EXPECT_EQ(sent.answers[i].result, 0) << routers[i] << ": " << sent.answers[i].text;
        EXPECT_EQ(sent.answers[i].text, std::to_string(routers[i]));
    }
    EXPECT_NE(server->log().find("past MaxStartups"), std::string::npos) << "the server turned some away";
}

TEST_F(RealRouter, ChangesThatChangeNothingLeaveRunningRequestsAlone) {
    HeldRequest held(*server);
    ASSERT_TRUE(held.began());
    struct Change {
        const char* name;
        std::vector<std::string> args;
    };
    const std::string port = std::to_string(server->port());
    for (const Change& change :
         {Change{.name = "nothing", .args = {"40"}},
          Change{.name = "the values it has", .args = {"-i", "127.0.0.1", "-p", port, "-u", "router", "-s", kPassword, "40"}},
          Change{.name = "the protocol alone", .args = {"-t", "sim", "40"}},
          Change{.name = "the protocol back", .args = {"-t", "ssh", "40"}}}) {
        SCOPED_TRACE(change.name);
        const Outcome changed = tool("zv_remotechange", change.args);
        EXPECT_EQ(changed.status, 0) << changed.err;
    }
    const Reply running = held.wait();
    EXPECT_EQ(running.result, 0) << running.text;
    EXPECT_EQ(running.text, "done");
    EXPECT_EQ(server->logins(), 1);
}

TEST_F(RealRouter, ChangedLoginLetsTheRequestsOnTheOldSessionFinish) {
    HeldRequest held(*server);
    ASSERT_TRUE(held.began());
    // The router has no such user: the new settings fail, and the old
    // session still serves the request it has.
    EXPECT_EQ(tool("zv_remotechange", {"-u", "nobody-here", "40"}).status, 1);
    EXPECT_EQ(tool("zv_remote", {"40", "true"}).err, "authentication failed for user nobody-here on " + name() + "\n");
    const Reply running = held.wait();
    EXPECT_EQ(running.result, 0) << running.text;
    EXPECT_EQ(running.text, "done");
    EXPECT_EQ(tool("zv_remotechange", {"-u", "router", "40"}).status, 0);
    EXPECT_EQ(tool("zv_remote", {"40", "echo anew"}).out, "anew\n");
    EXPECT_EQ(server->logins(), 2);
}

TEST_F(RealRouter, DisconnectEndsTheRequestsOnTheSessionWithWhy) {
    HeldRequest held(*server);
    ASSERT_TRUE(held.began());
    const Outcome dropped = lab({"disconnect", "40"});
    EXPECT_EQ(dropped.status, 0) << dropped.err;
    const Reply running = held.wait();
    EXPECT_LT(running.result, 0);
    EXPECT_EQ(running.text, "router 40: its session was dropped");
    EXPECT_EQ(tool("zv_remote", {"40", "echo anew"}).out, "anew\n");
    EXPECT_EQ(server->logins(), 2);
}

}  // namespace
}  // namespace zvtest

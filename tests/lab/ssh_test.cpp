// Real routers over SSH, end to end: a real OpenSSH server of the tests'
// own stands for the router (tests/lab/ssh/server.sh), and every tool runs
// against it through the lab service's warm session.
#include <fcntl.h>

#include "ssh_server.hpp"

namespace zvtest {
namespace {

// The steps run in order on one router and lean on each other: the parameter change is read back
// by the next tool, and the killall calls judge what the capture and the ping left running. The
// login count at the end covers them all.
TEST_F(RealRouter, EveryToolEndToEnd) {
    // The command's error output arrives in the tool's standard output, after what was written
    // before it, and the remote exit status 5 becomes the tool's own.
    Outcome got = tool("zv_remote", {"40", "echo out; echo err >&2; exit 5"});
    EXPECT_EQ(got.out, "out\nerr\n");
    EXPECT_EQ(got.status, 5);

    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the tool asks for it.
    std::ofstream(server->file("/var/status/ppp")) << "State: up\nIP: 10.64.0.2\n";
    got = tool("zv_status", {"40", "ppp", "IP"});
    EXPECT_EQ(got.out, "10.64.0.2");
    EXPECT_EQ(got.status, 0);

    std::ofstream(server->file("/var/log/messages")) << "dhcp: lease\nntp: synced\ndhcp: renew\n";
    got = tool("zv_slog", {"-p", "dhcp", "40"});
    // The ntp line is filtered out, and the two left are joined by a carriage return and line
    // feed, with none after the last.
    EXPECT_EQ(got.out, "dhcp: lease\r\ndhcp: renew");
    EXPECT_EQ(got.status, 0);

    std::ofstream(server->file("/etc/settings.lan")) << "LAN_IP=192.168.1.1\nLAN_MASK=255.255.255.0\n";
    EXPECT_EQ(tool("zv_paramchange", {"-f", "lan", "-p", "ip", "40", "192.168.9.1"}).status, 0);
    got = tool("zv_paraminfo", {"-f", "lan", "-p", "ip", "40"});
    EXPECT_EQ(got.out, "192.168.9.1");
    // The whole file is compared, so a change that touched the mask line or the order of the lines
    // would show.
    EXPECT_EQ(read_file(server->file("/etc/settings.lan")), "LAN_IP=192.168.9.1\nLAN_MASK=255.255.255.0\n");

    got = tool("zv_tcpdump", {"-t", "1", "-i", "eth0", "40", "icmp"});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_NE(got.out.find("eth0 IP 127.0.0.1 > 127.0.0.2: ICMP echo request [filter: icmp]"), std::string::npos)
        << got.out;
    // killall exits with 1 when no process has the name, so 1 here means that no tcpdump is left.
    EXPECT_EQ(tool("zv_remote", {"40", "killall tcpdump"}).status, 1) << "the capture was stopped";

    // Sixty pings at the usual one per second take about a minute. Returning within 10 s shows
    // that the tool did not wait for them.
    const auto began = std::chrono::steady_clock::now();
    got = tool("zv_pingb", {"-c", "60", "40", "127.0.0.1"});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    // Status 0 means that killall found a ping to signal, which also ends it before the test does.
    EXPECT_EQ(tool("zv_remote", {"40", "killall ping"}).status, 0) << "the ping runs on in the background";

    // Access settings set to what they are and read back: the reconnect
    // finds the session it has made with them.
    EXPECT_EQ(tool("zv_remotechange", {"-u", "router", "-p", std::to_string(server->port()), "40"}).status, 0);
    EXPECT_EQ(tool("zv_remoteinfo", {"-p", "40"}).out, std::to_string(server->port()));
    EXPECT_EQ(tool("zv_remoteinfo", {"-t", "40"}).out, "ssh");
    EXPECT_EQ(tool("zv_remote", {"40", "echo still"}).out, "still\n");
    EXPECT_EQ(server->logins(), 1) << "a change that changes nothing keeps the session";
}

// sshd reports the shell's exit while a job it left holds the output open:
// the request returns then, as for a simulated router.
TEST_F(RealRouter, StatusComesWhileABackgroundJobHoldsTheOutput) {
    // The job sleeps for 30 s with the output open, so a request that waited for the output to end
    // would break the 10 s bound.
    const auto began = std::chrono::steady_clock::now();
    const Outcome got = tool("zv_remote", {"40", "sleep 30 & echo started"});
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    EXPECT_EQ(got.out, "started\n");
    EXPECT_EQ(got.status, 0);
    // Finding the sleep shows that it outlived its request, and killing it leaves no job behind.
    EXPECT_EQ(tool("zv_remote", {"40", "killall sleep"}).status, 0);
}

TEST_F(RealRouter, FiftyRunsMakeOneConnection) {
    for (int i = 0; i < 50; ++i) ASSERT_EQ(tool("zv_remote", {"40", "true"}).status, 0);
    // Each run is a process of its own, so one login for fifty runs means that the session is held
    // outside the tools.
    EXPECT_EQ(server->logins(), 1);
}

TEST_F(RealRouter, ParallelRequestsShareTheSession) {
    std::vector<std::thread> threads;
    // The vector has its full size before any thread starts, and each thread writes only its own
    // element, so no lock is needed.
    std::vector<Answer> answers(30);
    for (int i = 0; i < 30; ++i)
        threads.emplace_back([&answers, i] {
            // The sleep makes the requests overlap. Each echoes its own index, so an answer handed
            // to the wrong caller would show up as a wrong number.
            answers[i] = request(40, remote_process, ("sleep 0.3; echo " + std::to_string(i)).c_str());
        });
    for (std::thread& thread : threads) thread.join();
    for (int i = 0; i < 30; ++i) EXPECT_EQ(answers[i].text, std::to_string(i)) << answers[i].result;
    EXPECT_EQ(server->logins(), 1);
}

TEST_F(RealRouter, KilledSessionIsReplacedOnTheNextRun) {
    ASSERT_EQ(tool("zv_remote", {"40", "true"}).status, 0);
    // The parent of the remote shell is the sshd process serving this connection. The run's own
    // result is ignored, since its connection dies under it.
    tool("zv_remote", {"40", "kill -9 $PPID"});  // the server's end of the connection
    const Outcome got = tool("zv_remote", {"40", "echo back"});
    EXPECT_EQ(got.out, "back\n") << got.err;
    EXPECT_EQ(got.status, 0);
    // One login is the first run's, the other the replacement's.
    EXPECT_EQ(server->logins(), 2);
}

TEST_F(RealRouter, ChangedHostKeyFailsUntilAccepted) {
    ASSERT_EQ(tool("zv_remote", {"40", "true"}).status, 0);
    // OpenSSH writes a host on a port other than 22 as [host]:port. The space after the port keeps
    // a longer port with the same first digits from matching.
    EXPECT_NE(read_file(dir.path() + "/known_hosts").find("[127.0.0.1]:" + std::to_string(server->port()) + " "),
              std::string::npos);
    // sshd loads its host keys when it starts, so the key has to be replaced between the stop and
    // the start.
    server->stop();
    server->new_host_key();
    server->start();
    ASSERT_EQ(lab({"stop", "40"}).status, 2) << "a real router has no simulated root to stop";
    tool("zv_remotechange", {"-p", std::to_string(server->port()), "40"});  // finds the old session gone
    // The second run shows that refusing the new key does not record it: had the first run stored
    // it, the second would get in.
    for (int run = 0; run < 2; ++run) {
        const Outcome got = tool("zv_remote", {"40", "true"});
        EXPECT_EQ(got.status, 120);
        // rfind with position 0 can only match at the start, so this tests that the message begins
        // with the text.
        EXPECT_EQ(got.err.rfind("the host key of " + name() + " has changed: it shows SHA256:", 0), 0u) << got.err;
        EXPECT_NE(got.err.find("; if the router was reflashed, accept its new key with: zvlab accept-key 40\n"),
                  std::string::npos)
            << got.err;
    }
    const Outcome accepted = lab({"accept-key", "40"});
    EXPECT_EQ(accepted.status, 0) << accepted.err;
    EXPECT_EQ(tool("zv_remote", {"40", "echo in"}).out, "in\n");
}

TEST_F(RealRouter, LoginFailuresAreNegativeAndPrompt) {
    add("not-the-password");
    Outcome got = tool("zv_remote", {"40", "true"});
    EXPECT_EQ(got.status, 120);
    EXPECT_EQ(got.err, "authentication failed for user router on " + name() + "\n");

    // Nothing listens on this port, so the kernel refuses the connection at once and the failure
    // needs no timeout, hence the 2 s bound.
    const int closed = free_port();
    add(kPassword, closed);
    const auto began = std::chrono::steady_clock::now();
    got = tool("zv_remote", {"40", "true"});
    EXPECT_EQ(got.status, 120);
    EXPECT_EQ(got.err, "router 40 (127.0.0.1:" + std::to_string(closed) + "): connection refused\n");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);

    // A listener that takes the connection and never says a word.
    const int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The kernel completes connections for a listening socket even though accept is not called, so
    // the client connects and then waits for a greeting that does not come.
    ASSERT_EQ(listen(silent, 4), 0);
    socklen_t size = sizeof address;
    // The port was left at 0 for bind, which lets the kernel choose a free one. getsockname reads
    // back which one it chose.
    getsockname(silent, reinterpret_cast<sockaddr*>(&address), &size);
    ASSERT_EQ(lab({"config", "ssh_connect_timeout", "2"}).status, 0);
    add(kPassword, ntohs(address.sin_port));
    const auto asked = std::chrono::steady_clock::now();
    got = tool("zv_remote", {"40", "true"});
    EXPECT_EQ(got.status, 120);
    EXPECT_NE(got.err.find("router 40 (127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + ")"), std::string::npos)
        << got.err;
    // The limit set above is 2 s; the other 4 s are slack for starting the tool and a slow
    // machine.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 6s);
    close(silent);

    // Both logs are joined, so each search below covers the two files, after failures with either
    // password.
    const std::string log = read_file(dir.path() + "/requests.log") + read_file(dir.path() + "/service/log");
    EXPECT_EQ(log.find(kPassword), std::string::npos);
    EXPECT_EQ(log.find("not-the-password"), std::string::npos);
}

TEST_F(RealRouter, ServiceKilledMidRequest) {
    ASSERT_EQ(tool("zv_remote", {"40", "true"}).status, 0);
    const Outcome status = lab({"service", "status"});
    // The 4 skips the length of "pid ", and atoi stops at the first character that is not a digit.
    const pid_t service = std::atoi(status.out.c_str() + status.out.find("pid ") + 4);
    char* argv[] = {const_cast<char*>("zv_remote"), const_cast<char*>("40"), const_cast<char*>("sleep 20"), nullptr};
    pid_t caller = -1;
    // The caller is spawned directly because the test has to go on while the request is still
    // running.
    ASSERT_EQ(posix_spawn(&caller, bin("zv_remote").c_str(), nullptr, nullptr, argv, environ), 0);
    // Half a second lets the request get under way, and the 20 s sleep keeps it unfinished when
    // the service is killed.
    std::this_thread::sleep_for(500ms);
    kill(service, SIGKILL);
    int code = 0;
    waitpid(caller, &code, 0);
    EXPECT_EQ(WEXITSTATUS(code), 120);
    // Waits up to 50 times 100 ms, 5 s in all, for the status command to report 3 after the kill,
    // before the next run needs a service.
    for (int i = 0; i < 50 && lab({"service", "status"}).status != 3; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(tool("zv_remote", {"40", "echo again"}).out, "again\n");
    // The first session went with the killed service, so its successor has to log in again.
    EXPECT_EQ(server->logins(), 2);
}

// Whether the router was asked to signal a command within 10 s. (The
// tests' sshd logs its user in as root, for whom it signals no command: on
// a router that does, the command ends.)
bool signal_asked(const SshServer& server) {
    // The sleep is in the loop's step, so the log is checked at once and then every 50 ms. The
    // whole log is searched, so a signal request from earlier in the test would count too.
    for (int i = 0; i < 200; ++i, std::this_thread::sleep_for(50ms))
        if (server.log().find("session_signal_req") != std::string::npos) return true;
    return false;
}

TEST_F(RealRouter, CallerGoneHasItsCommandSignalled) {
    char* argv[] = {const_cast<char*>("zv_remote"), const_cast<char*>("40"),
                    const_cast<char*>("touch /var/data/begun; sleep 301"), nullptr};
    pid_t caller = -1;
    ASSERT_EQ(posix_spawn(&caller, bin("zv_remote").c_str(), nullptr, nullptr, argv, environ), 0);
    // The file appears once the command runs on the router. Killing the caller before that could
    // leave no command to signal.
    for (int i = 0; i < 200 && !std::filesystem::exists(server->file("/var/data/begun")); ++i)
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(std::filesystem::exists(server->file("/var/data/begun")));
    // With no signal request logged so far, one found later must follow from the caller's death.
    EXPECT_EQ(server->log().find("session_signal_req"), std::string::npos);
    // SIGKILL gives the caller no chance to cancel anything itself, so the request to signal has
    // to come from the service.
    kill(caller, SIGKILL);
    waitpid(caller, nullptr, 0);
    EXPECT_TRUE(signal_asked(*server)) << server->log();
    EXPECT_EQ(tool("zv_remote", {"40", "echo next"}).out, "next\n");
    // Still one login: only the command is given up, and the session goes on to serve the next
    // run.
    EXPECT_EQ(server->logins(), 1);
}

TEST_F(RealRouter, TimeLimitHasTheCommandSignalled) {
    ASSERT_EQ(lab({"config", "request_timeout", "1"}).status, 0);
    const Outcome got = tool("zv_remote", {"40", "sleep 302; echo never"});
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "request timed out after 1 s\n");
    EXPECT_EQ(got.status, 120);
    EXPECT_TRUE(signal_asked(*server)) << server->log();
    // The 1 s limit is still in force, but it counts per request, and this one ends well within
    // it.
    EXPECT_EQ(tool("zv_remote", {"40", "echo next"}).out, "next\n");
    EXPECT_EQ(server->logins(), 1);
}

TEST_F(RealRouter, IdleSessionIsClosed) {
    ASSERT_EQ(lab({"config", "ssh_idle_timeout", "1"}).status, 0);
    ASSERT_EQ(tool("zv_remote", {"40", "true"}).status, 0);
    // 2.5 s is the 1 s idle limit plus slack for the service to notice and close the session.
    std::this_thread::sleep_for(2500ms);
    EXPECT_NE(lab({"service", "status"}).out.find("router 40: real, no session (closed after 1 s idle)"),
              std::string::npos);
    EXPECT_EQ(tool("zv_remote", {"40", "echo again"}).out, "again\n");
    EXPECT_EQ(server->logins(), 2);
}

TEST_F(RealRouter, RequestLogHoldsNoPassword) {
    // The change drops the session, and the reconnect with the new password
    // is refused by the router, which keeps its own.
    const Outcome changed = tool("zv_remotechange", {"-s", "new-secret-pw", "40"});
    // The tool fails because the reconnect is refused, yet the new password is stored, as the next
    // line reads back.
    EXPECT_EQ(changed.status, 1);
    EXPECT_EQ(tool("zv_remoteinfo", {"-s", "40"}).out, "new-secret-pw");
    EXPECT_EQ(tool("zv_remote", {"40", "true"}).err, "authentication failed for user router on " + name() + "\n");
    const std::string log = read_file(dir.path() + "/requests.log");
    // The entry is logged with the value masked, and its result is 0 because storing the password
    // succeeded.
    EXPECT_NE(log.find(" router 40 remote_change_pass value *** result 0 "), std::string::npos) << log;
    EXPECT_EQ(log.find("new-secret-pw"), std::string::npos);
    EXPECT_EQ(read_file(dir.path() + "/service/log").find("new-secret-pw"), std::string::npos);
    EXPECT_NE(lab({"list"}).out.find("router 40: address 127.0.0.1, port " + std::to_string(server->port()) +
                                     ", user router, password set, protocol ssh, real (over SSH)"),
              std::string::npos);
    EXPECT_NE(lab({"list", "--json"}).out.find("\"kind\": \"real\""), std::string::npos);
}

// The lab owner's own key comes first: the router takes it, whatever
// password the lab keeps.
TEST_F(RealRouter, OwnersKeyBeforeThePassword) {
    // The first directory serves as the owner's home, the second belongs to a second SSH server
    // that is given the owner's public key.
    TempDir owner, other;
    std::filesystem::create_directories(owner.path() + "/.ssh");
    ASSERT_EQ(run("/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", owner.path() + "/.ssh/id_ed25519"})
                  .status,
              0);
    const SshServer keyed(other.path(), read_file(owner.path() + "/.ssh/id_ed25519.pub"));
    // A service already running would have been started with another HOME, so it is stopped to let
    // the run below start one with the owner's.
    ASSERT_EQ(lab({"service", "stop"}).status, 0);
    // The password is wrong on purpose, so that a login can succeed only through the key.
    const Outcome added = lab({"add", "41", "--real", "--address", "127.0.0.1", "--port", std::to_string(keyed.port()),
                               "--user", "router", "--password-stdin"},
                              "not-the-password\n");
    ASSERT_EQ(added.status, 0) << added.err;
    // The service takes the owner's keys from the HOME of whoever starts it.
    const Outcome got = run(bin("zv_remote"), {"41", "echo in"}, {"ZV_LAB_DIR=" + dir.path(), "HOME=" + owner.path()});
    EXPECT_EQ(got.out, "in\n") << got.err;
    // The output alone shows that the login worked; sshd's log names the method that was accepted.
    EXPECT_NE(keyed.log().find("Accepted publickey for router"), std::string::npos) << keyed.log();
}

}  // namespace
}  // namespace zvtest

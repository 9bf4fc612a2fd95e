// How long things live: the service, a router, a request and what it
// leaves behind.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <regex>
#include <set>
#include <sstream>

#include "lab_fixture.hpp"

// Runs a simulated router through its life and checks what survives each ending: a finished or
// killed caller, a timeout, a killed service, a stop, a reboot, a removal. Requests go either
// through the library linked into the test, as threads, or through built tools spawned as
// processes, so that a caller can be killed from outside. The fixture makes the lab and router 7
// first, and polling helpers then wait for effects that arrive late. What happened is read back
// from process lists inside the router, the request log and the service's status.
extern char** environ;

namespace zvtest {
namespace {

using namespace std::chrono_literals;

// Adds router 7 to the base fixture's lab, with helpers for background callers and for waiting.
// Because ZV_LAB_DIR is set in the test's own environment, both the linked library and spawned
// tools find the same lab.
class Lifetime : public LabTest {
protected:
    // The base must come first: it creates the lab that the add writes to.
    void SetUp() override {
        LabTest::SetUp();
        ASSERT_EQ(lab({"add", "7"}).status, 0);
    }
    // Gives the text alone. A refusal comes back as text too, so a test that cares about the
    // result calls request() itself.
    std::string on_router(const std::string& command, int router = 7) {
        return request(router, remote_process, command.c_str()).text;
    }
    // Starts a tool in the background, as a script's `&` does.
    pid_t start(const std::string& tool, const std::vector<std::string>& args) {
        // argv points into these strings, so the vector must be complete before a pointer is
        // taken: a later growth would move them. The tool's name goes first, as argv[0].
        std::vector<std::string> text = {tool};
        text.insert(text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& arg : text) argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Only standard output is dropped; errors still show in the test's own output.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, bin(tool).c_str(), &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }
    // Waits until a command on the router prints `expected`, for 5 s at most.
    bool eventually(const std::string& command, const std::string& expected) {
        // The pause is in the loop's step, so it follows a failed try only; a match returns at
        // once.
        for (int i = 0; i < 50; ++i, std::this_thread::sleep_for(100ms))
            if (on_router(command) == expected) return true;
        return false;
    }
    // Whether the request log holds `line`, within 5 s: a request whose
    // caller went away is logged once its processes have ended.
    bool logged(const std::string& line) {
        for (int i = 0; i < 50; ++i, std::this_thread::sleep_for(100ms))
            if (read_file(dir.path() + "/requests.log").find(line) != std::string::npos) return true;
        return false;
    }
    // Reaps the child, so it can be asked once per pid. A death by signal reads as in a shell:
    // SIGTERM, 15, gives 143.
    static int status_of(pid_t pid) {
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // The service's pid, as zvlab service status says it.
    pid_t service_pid() {
        const Outcome got = lab({"service", "status"});
        // From "pid 1234" the number starts 4 characters on, and atoi stops at its end. Without
        // the text the result is 0, which callers check for before they send a signal.
        const std::size_t at = got.out.find("pid ");
        return at == std::string::npos ? 0 : std::atoi(got.out.c_str() + at + 4);
    }
    // Whether the service has ended, within 5 s: its socket takes no more connections.
    bool service_gone() {
        // Status 3 is what the status command gives when no service runs.
        for (int i = 0; i < 50; ++i, std::this_thread::sleep_for(100ms))
            if (lab({"service", "status"}).status == 3) return true;
        return false;
    }
    // The anchors keep the grep and the shell that carry the pattern in their own arguments out of
    // the count. The argument is a pattern: "30[12]" counts both sleep 301 and sleep 302. Tests
    // use different durations, so a leftover can be told by its number.
    std::string count_sleeps(const char* seconds) {
        return "ps -e -o args= | grep -c '^sleep " + std::string(seconds) + "$'";
    }
};

TEST_F(Lifetime, BackgroundJobLivesAcrossRequests) {
    // With its output sent elsewhere, the job does not hold the request's output open after the
    // shell has ended.
    ASSERT_EQ(on_router("sleep 300 >/dev/null 2>&1 & echo started"), "started");
    EXPECT_EQ(on_router(count_sleeps("300")), "1");
    // Asked again because the first count was a request of its own, whose end must not take the
    // job along either.
    EXPECT_EQ(on_router(count_sleeps("300")), "1");
}

TEST_F(Lifetime, KilledCallersCommandEnds) {
    // SIGKILL leaves the caller no chance to tell the service anything; SIGTERM could be caught.
    for (const int signal : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(signal);
        // Two sleeps in a row: were only the running one killed, the shell would go on to sleep
        // 302, and the count would see it. The file tells when the command has really begun.
        const pid_t caller = start("zv_remote", {"7", "touch /tmp/begun; sleep 301; sleep 302"});
        ASSERT_TRUE(eventually("ls /tmp/begun 2>/dev/null", "/tmp/begun"));
        kill(caller, signal);
        status_of(caller);
        EXPECT_TRUE(eventually(count_sleeps("30[12]"), "0")) << "the command ran on without its caller";
        // Otherwise the second round would take the old file for its own start and kill the caller
        // too early.
        on_router("rm /tmp/begun");
    }
    EXPECT_TRUE(logged(" router 7 remote_process command \"touch /tmp/begun; sleep 301; sleep 302\" result abandoned "))
        << read_file(dir.path() + "/requests.log");
}

// The router stops while its init runs a caller's command: the caller
// hears why, and the log holds it.
TEST_F(Lifetime, StopDuringACommandAnswersItsCaller) {
    // Written by the thread and read only after the join. The checks before the join are EXPECTs,
    // since an ASSERT would return with the thread unjoined, which ends the whole program.
    Answer answer{};
    std::thread caller([&answer] { answer = request(7, remote_process, "touch /tmp/begun; sleep 308"); });
    EXPECT_TRUE(eventually("ls /tmp/begun 2>/dev/null", "/tmp/begun"));
    EXPECT_EQ(lab({"stop", "7"}).status, 0);
    caller.join();
    EXPECT_EQ(answer.result, -1);
    EXPECT_EQ(answer.text, "router 7 stopped during the request");
    EXPECT_NE(read_file(dir.path() + "/requests.log")
                  .find(" router 7 remote_process command \"touch /tmp/begun; sleep 308\" result -1 reason "
                        "\"router 7 stopped during the request\" "),
              std::string::npos)
        << read_file(dir.path() + "/requests.log");
}

TEST_F(Lifetime, TimeLimitEndsTheCommand) {
    ASSERT_EQ(lab({"config", "request_timeout", "1"}).status, 0);
    const auto began = std::chrono::steady_clock::now();
    const Outcome got = tool("zv_remote", {"7", "sleep 303; echo never"});
    // Far above the limit of 1 s, for a loaded host, and far below the 303 s of the sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "request timed out after 1 s\n");
    EXPECT_EQ(got.status, 120);
    EXPECT_EQ(on_router(count_sleeps("303")), "0");
}

TEST_F(Lifetime, ServiceKilledMidRequest) {
    // A first request, so that a service is running and has a pid to find.
    ASSERT_EQ(on_router("true"), "");
    const pid_t service = service_pid();
    ASSERT_GT(service, 0);
    const pid_t caller = start("zv_remote", {"7", "touch /tmp/begun; sleep 304"});
    ASSERT_TRUE(eventually("ls /tmp/begun 2>/dev/null", "/tmp/begun"));
    kill(service, SIGKILL);
    EXPECT_EQ(status_of(caller), 120) << "a negative result, not a hang";
    ASSERT_TRUE(service_gone());
    // The next request starts a new service, and a router afresh.
    const Answer next = request(7, remote_process, "ls /tmp; echo ok");
    EXPECT_EQ(next.result, 0);
    // The listing of /tmp is empty: the file begun went with the old router.
    EXPECT_EQ(next.text, "ok");
    EXPECT_NE(service_pid(), service);
    EXPECT_EQ(on_router(count_sleeps("304")), "0");
}

// The service killed while a link add tells it of the link: the link,
// stored, is said to be, and the routers have it once a service runs again.
TEST_F(Lifetime, LinkAddedAsTheServiceIsKilledIsTakenByTheNextService) {
    ASSERT_EQ(lab({"add", "8"}).status, 0);
    ASSERT_EQ(on_router("true"), "");
    const pid_t service = service_pid();
    ASSERT_GT(service, 0);
    ASSERT_EQ(kill(service, SIGSTOP), 0);  // its socket takes the connection, and it answers nothing
    Outcome added;
    std::thread adding([&] { added = lab({"link", "add", "7", "8"}); });
    // Once the add waits for the service, the store has the link.
    const std::string socket = dir.path() + "/service/socket";
    // The third field ss prints for a listening socket is the number of connections not yet
    // accepted. The stopped service accepts none, so the add's connection stays there: "u_str
    // LISTEN 1" sets queued to 1. With no output it stays 0.
    bool waiting = false;
    for (int i = 0; i < 100 && !waiting; ++i, std::this_thread::sleep_for(100ms)) {
        std::string netid, state;
        int queued = 0;
        std::istringstream(run("/usr/bin/ss", {"-xlH", "src", socket}).out) >> netid >> state >> queued;
        waiting = queued > 0;
    }
    // SIGKILL ends a stopped process too; it need not be continued first.
    kill(service, SIGKILL);
    adding.join();
    EXPECT_TRUE(waiting) << "the add never asked the service";
    EXPECT_EQ(added.status, 0);
    EXPECT_EQ(added.err, "zvlab: the change is stored; the lab service of " + dir.path() +
                             " ended during the request, and the routers take it when the lab service is back\n");
    ASSERT_TRUE(service_gone());
    EXPECT_EQ(lab({"link", "list"}).out, "7:eth1 8:eth1 up, delay 0 ms, jitter 0 ms, loss 0 %, rate unlimited\n");
    for (const char* router : {"7", "8"}) {
        const Outcome shown = tool("zv_remote", {router, "ip link show dev eth1 >/dev/null && echo linked"});
        EXPECT_EQ(shown.out, "linked\n") << router << ": " << shown.err;
    }
}

TEST_F(Lifetime, FiftyToolsAtOnceStartOneService) {
    std::vector<pid_t> callers;
    for (int i = 0; i < 50; ++i) callers.push_back(start("zv_remote", {"7", "true"}));
    for (const pid_t caller : callers) EXPECT_EQ(status_of(caller), 0);
    const std::string log = read_file(dir.path() + "/service/log");
    std::size_t started = 0;
    // Counts the start lines; the step past each match keeps the search from finding it again.
    for (std::size_t at = 0; (at = log.find("zvlabd: serving", at)) != std::string::npos; ++at) ++started;
    EXPECT_EQ(started, 1u) << log;
}

TEST_F(Lifetime, HundredParallelRequestsToOneAndToTenRouters) {
    for (int router = 8; router <= 16; ++router) ASSERT_EQ(lab({"add", std::to_string(router)}).status, 0);
    for (const bool spread : {false, true}) {
        SCOPED_TRACE(spread ? "ten routers" : "one router");
        std::vector<std::thread> threads;
        std::vector<Answer> answers(100);
        // The short sleep makes the requests overlap, and the hostname shows that no answer went
        // to the wrong caller. Spread, request 23 goes to router 7 + 3 = 10. Each thread writes
        // its own element of a vector that no longer grows, so no lock is needed.
        for (int i = 0; i < 100; ++i)
            threads.emplace_back([&answers, i, spread] {
                answers[i] = request(spread ? 7 + i % 10 : 7, remote_process, "cat /etc/hostname; sleep 0.2");
            });
        for (std::thread& thread : threads) thread.join();
        for (int i = 0; i < 100; ++i) {
            EXPECT_EQ(answers[i].result, 0) << answers[i].text;
            EXPECT_EQ(answers[i].text, "router" + std::to_string(spread ? 7 + i % 10 : 7));
        }
    }
}

TEST_F(Lifetime, RebootAndItsDownTime) {
    ASSERT_EQ(on_router("echo kept > /etc/mine; echo lost > /tmp/mine; sleep 305 >/dev/null 2>&1 & echo set"), "set");
    ASSERT_EQ(lab({"reboot", "7", "--down", "2"}).status, 0);
    const Answer during = request(7, remote_process, "true");
    EXPECT_LT(during.result, 0);
    // One or two seconds, depending on how much of the down time has passed when the request
    // arrives.
    EXPECT_TRUE(std::regex_match(during.text, std::regex("router 7 is rebooting \\([12] s left\\)"))) << during.text;
    std::this_thread::sleep_for(2100ms);
    EXPECT_EQ(on_router("cat /etc/mine /tmp/mine 2>&1; " + count_sleeps("305")),
              "kept\ncat: /tmp/mine: No such file or directory\n0");
}

// From the reboot's stop to its start, however short its down time, a
// request is told the router reboots, never that it was stopped; one
// under way when the reboot stops the router is told it ended with it.
TEST_F(Lifetime, RequestsDuringARebootAreToldItReboots) {
    std::atomic<bool> rebooting = true;
    std::set<std::string> refusals;
    // Until the join, only this thread touches the set; the flag is atomic because both threads
    // use it. The set may stay empty when no request meets a reboot.
    std::thread asking([&] {
        while (rebooting)
            if (const Answer got = request(7, remote_process, "true"); got.result != 0) refusals.insert(got.text);
    });
    for (int i = 0; i < 5; ++i) EXPECT_EQ(lab({"reboot", "7", "--down", "0"}).status, 0);
    rebooting = false;
    asking.join();
    for (const std::string& refusal : refusals)
        EXPECT_TRUE(refusal == "router 7 is rebooting (0 s left)" || refusal == "router 7 stopped during the request")
            << refusal;
    EXPECT_EQ(on_router("echo back"), "back");
}

// However long its routers take to stop, the service's stop waits for
// them, and says so when it takes a while.
TEST_F(Lifetime, ServiceStopWaitsForItsRouters) {
    constexpr int kRouters = 40;
    // Router 7 exists already, so 8 to 46 are added: 39 more make the 40 of the message.
    for (int router = 8; router < 7 + kRouters; ++router) ASSERT_EQ(lab({"add", std::to_string(router)}).status, 0);
    for (int router = 7; router < 7 + kRouters; ++router) ASSERT_EQ(lab({"start", std::to_string(router)}).status, 0);
    const Outcome stopped = lab({"service", "stop"});
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_TRUE(stopped.err.empty() || stopped.err == "zvlab: waiting for 40 routers to stop\n") << stopped.err;
    // TearDown stops the service once more and expects success, so a stop with none running must
    // succeed as well.
    EXPECT_EQ(lab({"service", "status"}).status, 3);
}

TEST_F(Lifetime, StopEndsEveryProcessAndStart) {
    ASSERT_EQ(on_router("sleep 306 >/dev/null 2>&1 & echo set"), "set");
    ASSERT_EQ(lab({"stop", "7"}).status, 0);
    const Answer stopped = request(7, remote_process, "true");
    EXPECT_LT(stopped.result, 0);
    EXPECT_EQ(stopped.text, "router 7 is stopped (start it with: zvlab start 7)");
    ASSERT_EQ(lab({"start", "7"}).status, 0);
    EXPECT_EQ(on_router(count_sleeps("306")), "0");
}

TEST_F(Lifetime, RemoveStopsTheRouterFirst) {
    ASSERT_EQ(on_router("sleep 307 >/dev/null 2>&1 & echo set"), "set");
    ASSERT_EQ(lab({"add", "8"}).status, 0);
    ASSERT_EQ(lab({"remove", "7"}).status, 0);
    // Router 7 is gone, so its neighbour is asked: no sleep, and just its own init, shell and ps.
    EXPECT_EQ(on_router(count_sleeps("307") + "; ps -e -o comm=", 8), "0\nzvinit\nsh\nps")
        << "router 8 sees its own alone";
    const Outcome listed = lab({"service", "status"});
    EXPECT_EQ(listed.out.find("router 7"), std::string::npos) << listed.out;
}

TEST_F(Lifetime, RequestLogHoldsNoPassword) {
    ASSERT_EQ(tool("zv_remotechange", {"-s", "s3cret-pw", "7"}).status, 0);
    ASSERT_EQ(tool("zv_remote", {"7", "echo \"quoted\"; exit 3"}).status, 3);
    const std::string log = read_file(dir.path() + "/requests.log");
    EXPECT_EQ(log.find("s3cret-pw"), std::string::npos) << log;
    EXPECT_NE(log.find(" router 7 remote_change_pass value *** result 0 "), std::string::npos) << log;
    EXPECT_NE(log.find(" router 7 remote_process command \"echo \\\"quoted\\\"; exit 3\" result 3 "),
              std::string::npos)
        << log;
    struct stat info {};
    ASSERT_EQ(stat((dir.path() + "/requests.log").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(lab({"requests"}).out, log);
}

// The log stays bounded: past its size it is turned over, and one old
// file is kept.
TEST_F(Lifetime, RequestLogIsTurnedOver) {
    ASSERT_EQ(lab({"config", "request_log_size", "16"}).status, 0);
    const std::string command = "echo " + std::string(200, 'x');
    // Each entry holds a command of 205 characters, so 120 of them pass 24,000 bytes, well over
    // the 16 KiB limit, and force a turnover.
    for (int i = 0; i < 120; ++i) ASSERT_EQ(request(7, remote_process, command.c_str()).result, 0);
    const std::string log = dir.path() + "/requests.log";
    EXPECT_LE(std::filesystem::file_size(log), 16u * 1024);
    EXPECT_GT(std::filesystem::file_size(log + ".1"), 12u * 1024);
    EXPECT_LE(std::filesystem::file_size(log + ".1"), 16u * 1024);
    struct stat info {};
    ASSERT_EQ(stat((log + ".1").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(Lifetime, RequestsFollowedAsTheyCome) {
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    std::vector<std::string> text = {"zvlab", "requests", "--follow"};
    char* argv[] = {text[0].data(), text[1].data(), text[2].data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_t follower = -1;
    ASSERT_EQ(posix_spawn(&follower, bin("zvlab").c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The follower now holds the only write end, so its death would show as end of file.
    close(out[1]);
    ASSERT_EQ(on_router("echo followed"), "followed");
    std::string seen;
    char chunk[4096];
    // A read may end in the middle of a line, so the pieces are gathered and the whole is searched
    // each time.
    for (int i = 0; i < 50 && seen.find("command \"echo followed\"") == std::string::npos; ++i) {
        pollfd ready{out[0], POLLIN, 0};
        if (poll(&ready, 1, 100) == 1) {
            const ssize_t got = read(out[0], chunk, sizeof chunk);
            if (got > 0) seen.append(chunk, static_cast<std::size_t>(got));
        }
    }
    // The follower does not end by itself; it is stopped and reaped before the check, so a failure
    // leaves no process behind.
    kill(follower, SIGTERM);
    status_of(follower);
    close(out[0]);
    EXPECT_NE(seen.find(" router 7 remote_process command \"echo followed\" result 0 "), std::string::npos) << seen;
}

}  // namespace
}  // namespace zvtest

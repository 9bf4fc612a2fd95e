// What a zvlab add killed midway leaves, and how the next zvlab clears it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "lab_fixture.hpp"

namespace zvtest {
namespace {

namespace fs = std::filesystem;

class ZvlabLeftovers : public LabTest {
protected:
    std::string routers() const { return dir.path() + "/routers"; }

    // The names in routers/: the routers' roots, and whatever else is there.
    std::set<std::string> in_routers() const {
        std::set<std::string> names;
        if (fs::exists(routers()))
            for (const auto& entry : fs::directory_iterator(routers())) names.insert(entry.path().filename());
        return names;
    }
    // The hidden names anywhere in routers/, where only a killed writer's are.
    std::set<std::string> hidden() const {
        std::set<std::string> names;
        if (fs::exists(routers()))
            for (const auto& entry : fs::recursive_directory_iterator(routers()))
                if (entry.path().filename().string().front() == '.') names.insert(entry.path().string());
        return names;
    }

    std::set<std::string> ids() {
        std::set<std::string> listed;
        std::istringstream lines(lab({"list", "--ids"}).out);
        for (std::string id; std::getline(lines, id);) listed.insert(id);
        return listed;
    }
};

// zvlab with these arguments, started at once with its output thrown away.
// Built with the sanitizers, it is started without the leak check at exit:
// killed during that check, its tracer lives on a moment and leaves an empty
// report, or one saying it could not read the killed thread's registers.
pid_t start_zvlab(std::vector<std::string> args) {
    const std::string program = bin("zvlab");
    std::vector<char*> argv = {const_cast<char*>("zvlab")};
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const char* sanitizer = getenv("ASAN_OPTIONS");
    std::vector<std::string> env_text =
        environment_with({std::string("ASAN_OPTIONS=") + (sanitizer ? sanitizer : "") + ":detect_leaks=0"});
    std::vector<char*> env;
    for (std::string& entry : env_text) env.push_back(entry.data());
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Adds killed at points spread over the time one add takes here, of new
// routers and of one set up anew; after each, one zvlab command, of
// whatever kind: nothing half-made is left, and every root there is a
// router's the store has.
TEST_F(ZvlabLeftovers, KilledAddsLeaveNothingAfterTheNextCommand) {
    const auto begun = std::chrono::steady_clock::now();
    ASSERT_EQ(lab({"add", "1"}).status, 0);
    const auto one_add = std::chrono::steady_clock::now() - begun;
    const std::vector<std::vector<std::string>> next = {
        {"list", "--ids"}, {"config"}, {"requests"}, {"product", "1", "XR"}, {"status", "1", "ppp", "Signal", "-71dBm"},
        {"export"},        {"add", "2"}, {"remove", "2"}};
    constexpr int kTries = 48;
    for (int i = 0; i < kTries; ++i) {
        const int router = i % 3 == 2 ? 1 : 100 + i;
        const std::vector<std::string>& command = next[static_cast<std::size_t>(i) % next.size()];
        SCOPED_TRACE("add " + std::to_string(router) + " killed after " + std::to_string(i) + "/" +
                     std::to_string(kTries) + " of an add, then zvlab " + command.front());
        const pid_t add = start_zvlab({"add", std::to_string(router)});
        ASSERT_GT(add, 0);
        std::this_thread::sleep_for(one_add * i / kTries);
        kill(add, SIGKILL);
        waitpid(add, nullptr, 0);
        lab(command);
        EXPECT_EQ(hidden(), std::set<std::string>{});
        const std::set<std::string> names = in_routers();
        const std::set<std::string> listed = ids();
        for (const std::string& name : names) EXPECT_TRUE(listed.contains(name)) << "a root without a router: " << name;
        for (const std::string& id : listed) EXPECT_TRUE(names.contains(id)) << "router " << id << " without its root";
    }
}

// Applies of one document of 12 new routers, their records and links,
// killed at points spread over the time one apply takes here: after the
// next zvlab the lab is as it was or has the whole document, every root
// a router's the store has; applied again, it is whole.
TEST_F(ZvlabLeftovers, KilledAppliesLeaveTheLabAsItWasOrWhole) {
    ASSERT_EQ(lab({"add", "1"}).status, 0);
    for (int router = 10; router < 22; ++router) {
        ASSERT_EQ(lab({"add", std::to_string(router)}).status, 0);
        ASSERT_EQ(lab({"interface", std::to_string(router), "3", "eth0", "10.0.0.1/24"}).status, 0);
        if (router > 10) {
            ASSERT_EQ(lab({"link", "add", std::to_string(router - 1), std::to_string(router)}).status, 0);
        }
    }
    const Outcome whole = lab({"topology", "export"});
    ASSERT_EQ(whole.status, 0) << whole.err;
    const std::string document = dir.write("lab.json", whole.out);
    const auto reset = [&] {
        for (int router = 10; router < 22; ++router) ASSERT_EQ(lab({"remove", std::to_string(router)}).status, 0);
    };
    reset();
    const std::string before = lab({"topology", "export"}).out;
    const auto begun = std::chrono::steady_clock::now();
    ASSERT_EQ(lab({"topology", "apply", document}).status, 0);
    const auto one_apply = std::chrono::steady_clock::now() - begun;
    reset();
    constexpr int kTries = 24;
    for (int i = 0; i < kTries; ++i) {
        SCOPED_TRACE("apply killed after " + std::to_string(i) + "/" + std::to_string(kTries) + " of an apply");
        const pid_t apply = start_zvlab({"topology", "apply", document});
        ASSERT_GT(apply, 0);
        std::this_thread::sleep_for(one_apply * i / kTries);
        kill(apply, SIGKILL);
        waitpid(apply, nullptr, 0);
        const std::set<std::string> listed = ids();
        const std::string now = lab({"topology", "export"}).out;
        EXPECT_TRUE(now == before || now == whole.out) << now;
        EXPECT_EQ(hidden(), std::set<std::string>{});
        const std::set<std::string> names = in_routers();
        for (const std::string& name : names) EXPECT_TRUE(listed.contains(name)) << "a root without a router: " << name;
        for (const std::string& id : listed) EXPECT_TRUE(names.contains(id)) << "router " << id << " without its root";
        if (now == whole.out) reset();
    }
    const Outcome again = lab({"topology", "apply", document});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(lab({"topology", "export"}).out, whole.out);
}

// The marks and staged roots of killed adds, cleared by a command that
// changes nothing; a root whose router the store has stays.
TEST_F(ZvlabLeftovers, ClearedByACommandThatChangesNothing) {
    ASSERT_EQ(lab({"add", "7"}).status, 0);
    fs::create_directories(routers() + "/.new-5/etc");
    fs::create_directories(routers() + "/6/etc");
    dir.write("routers/.adding-6", "");
    dir.write("routers/.adding-7", "");  // killed after the store had it, or setting it up anew
    dir.write("routers/7/web/.pass.AbC123", "half a new password");
    dir.write("routers/7/etc/.hostname.xYz789", "router");
    dir.write("routers/7/etc/.settings.x.AbC123", "the router's own");
    const Outcome got = lab({"config", "request_timeout"});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(in_routers(), (std::set<std::string>{"7"}));
    EXPECT_EQ(hidden(), (std::set<std::string>{routers() + "/7/etc/.settings.x.AbC123"}));
    EXPECT_EQ(read_file(routers() + "/7/etc/hostname"), "router7\n");
}

// A root left with no router: remove takes it away and says so.
TEST_F(ZvlabLeftovers, RemoveOfOnlyFilesLeftRemovesThemAndSaysSo) {
    fs::create_directories(routers() + "/9/etc");
    dir.write("routers/9/etc/hostname", "router9\n");
    const Outcome removed = lab({"remove", "9"});
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(removed.out, "router 9 was not in the store: removed the files left at " + routers() + "/9\n");
    EXPECT_EQ(removed.err, "");
    EXPECT_FALSE(fs::exists(routers() + "/9"));
    const Outcome again = lab({"remove", "9"});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, "");
}

}  // namespace
}  // namespace zvtest

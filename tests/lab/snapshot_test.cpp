// The lookups read the lab's records snapshot rather than ask the service:
// a change through any tool or zvlab is what the very next tool reads, the
// snapshot answers without the service, and a snapshot that is stale,
// damaged or missing is never believed.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "lab_fixture.hpp"
#include "sqlite_file.hpp"

namespace zvtest {
namespace {

class Snapshot : public LabTest {
protected:
    std::string snapshot() const { return dir.path() + "/service/records"; }
    // The request log's lines that hold `text`: the lookups the service answered.
    int logged(const std::string& text) const {
        std::istringstream lines(read_file(dir.path() + "/requests.log"));
        int count = 0;
        for (std::string line; std::getline(lines, line);) count += line.find(text) != std::string::npos;
        return count;
    }
};

struct Step {
    const char* name;
    std::vector<std::string> change;  // zvlab's arguments, or a tool and its own
    std::string tool;
    std::vector<std::string> args;
    std::string out;
    int status = 0;
};

// Each change, then at once the lookup that shows it, over and over: a
// snapshot that lagged one change behind would show the one before.
TEST_F(Snapshot, EachChangeIsWhatTheNextToolReads) {
    const Step steps[] = {
        {.name = "Add", .change = {"add", "7", "--port", "2022"}, .tool = "zv_remoteinfo", .args = {"-p", "7"}, .out = "2022"},
        {.name = "ToolChange", .change = {"zv_remotechange", "-p", "2222", "7"}, .tool = "zv_remoteinfo", .args = {"-p", "7"}, .out = "2222"},
        {.name = "User", .change = {"zv_remotechange", "-u", "bob", "7"}, .tool = "zv_remoteinfo", .args = {"-u", "7"}, .out = "bob"},
        {.name = "Sim", .change = {"sim", "7", "1", "8944", "\\N", "555"}, .tool = "zv_sim", .args = {"7"}, .out = "8944"},
        {.name = "SimAgain", .change = {"sim", "7", "1", "1234"}, .tool = "zv_sim", .args = {"7"}, .out = "1234"},
        {.name = "Interface", .change = {"interface", "7", "1", "eth0", "10.0.0.1"}, .tool = "zv_interface", .args = {"-i", "7"}, .out = "10.0.0.1"},
        {.name = "Product", .change = {"product", "7", "XR-500"}, .tool = "zv_checkproduct", .args = {"7"}, .out = "XR-500"},
        {.name = "ProductAgain", .change = {"product", "7", "XR-600"}, .tool = "zv_checkproduct", .args = {"7"}, .out = "XR-600"},
        {.name = "Removed", .change = {"remove", "7"}, .tool = "zv_checkproduct", .args = {"7"}, .out = "", .status = 2},
        {.name = "RemovedRouter", .change = {}, .tool = "zv_remoteinfo", .args = {"-p", "7"}, .out = "", .status = 2},
    };
    for (int round = 0; round < 3; ++round) {
        for (const Step& step : steps) {
            SCOPED_TRACE(std::string(step.name) + " in round " + std::to_string(round));
            if (!step.change.empty()) {
                const bool by_tool = step.change.front().rfind("zv_", 0) == 0;
                const Outcome changed =
                    by_tool ? tool(step.change.front(), {step.change.begin() + 1, step.change.end()}) : lab(step.change);
                ASSERT_EQ(changed.status, 0) << changed.err;
            }
            const Outcome got = tool(step.tool, step.args);
            EXPECT_EQ(got.out, step.out);
            EXPECT_EQ(got.status, step.status);
        }
    }
    // Only the router the snapshot lacks was the service's to answer.
    EXPECT_EQ(logged("remote_status_port"), 3);
    EXPECT_EQ(logged("router 7 remote_status_port result -1 reason \"unknown router 7\""), 3);
    EXPECT_EQ(logged("database_sel"), 0);
}

// With the service stopped the lookups still answer, and start none.
TEST_F(Snapshot, AnswersWithoutTheService) {
    ASSERT_EQ(lab({"add", "7", "--port", "2022"}).status, 0);
    ASSERT_EQ(lab({"product", "7", "XR-500"}).status, 0);
    ASSERT_EQ(tool("zv_remotechange", {"-p", "2023", "7"}).status, 0);  // the service runs from here
    ASSERT_EQ(lab({"service", "stop"}).status, 0);
    EXPECT_EQ(tool("zv_remoteinfo", {"-p", "7"}).out, "2023");
    EXPECT_EQ(tool("zv_checkproduct", {"7"}).out, "XR-500");
    EXPECT_EQ(tool("zv_sim", {"7"}).status, 2);  // no such record
    const Outcome status = lab({"service", "status"});
    EXPECT_EQ(status.out, "no lab service runs for " + dir.path() + "\n");
    EXPECT_EQ(status.status, 3);
}

// The store changed behind the snapshot's back (by hand, or a program
// that knows nothing of it), the snapshot gone, damaged, or made for
// another store: the lookups read the store through the service.
TEST_F(Snapshot, NoneButACurrentSnapshotIsBelieved) {
    const std::string db = dir.path() + "/lab.db";
    const struct {
        const char* name;
        std::function<void()> spoil;
    } spoils[] = {
        {"StoreChangedByHand", [] {}},
        {"Gone", [&] { std::filesystem::remove(snapshot()); }},
        {"Cut", [&] { std::filesystem::resize_file(snapshot(), std::filesystem::file_size(snapshot()) - 1); }},
        {"Emptied", [&] { std::ofstream{snapshot()}; }},
        {"NotOne", [&] { std::ofstream(snapshot()) << std::string(4096, 'x'); }},
        {"AnotherLabs", [&] {
             const TempDir other;
             ASSERT_EQ(run(bin("zvlab"), {"create"}, {"ZV_LAB_DIR=" + other.path()}).status, 0);
             ASSERT_EQ(run(bin("zvlab"), {"add", "7", "--port", "1"}, {"ZV_LAB_DIR=" + other.path()}).status, 0);
             std::filesystem::copy_file(other.path() + "/service/records", snapshot(),
                                        std::filesystem::copy_options::overwrite_existing);
         }},
    };
    ASSERT_EQ(lab({"add", "7", "--port", "2022"}).status, 0);
    int port = 3000;
    for (const auto& spoil : spoils) {
        SCOPED_TRACE(spoil.name);
        ASSERT_EQ(lab({"product", "7", "before"}).status, 0);
        ASSERT_EQ(tool("zv_remoteinfo", {"-p", "7"}).out.empty(), false);
        sql(db, "UPDATE routers SET port = '" + std::to_string(++port) + "' WHERE id = 7");
        sql(db, "UPDATE products SET product = 'by hand' WHERE router = 7");
        spoil.spoil();
        EXPECT_EQ(tool("zv_remoteinfo", {"-p", "7"}).out, std::to_string(port));
        EXPECT_EQ(tool("zv_checkproduct", {"7"}).out, "by hand");
    }
}

// Many writers at once, tools and zvlab alike: the last snapshot holds
// every change, whichever writer wrote it.
TEST_F(Snapshot, ChangesAtOnceAreAllInIt) {
    constexpr int kRouters = 12;
    for (int router = 1; router <= kRouters; ++router)
        ASSERT_EQ(lab({"add", std::to_string(router)}).status, 0);
    std::vector<pid_t> writers;
    for (int router = 1; router <= kRouters; ++router) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const bool done = tool("zv_remotechange", {"-p", std::to_string(5000 + router), std::to_string(router)})
                                      .status == 0 &&
                              lab({"product", std::to_string(router), "p" + std::to_string(router)}).status == 0;
            _exit(done ? 0 : 1);
        }
        writers.push_back(pid);
    }
    for (const pid_t pid : writers) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int router = 1; router <= kRouters; ++router) {
        SCOPED_TRACE(router);
        EXPECT_EQ(tool("zv_remoteinfo", {"-p", std::to_string(router)}).out, std::to_string(5000 + router));
        EXPECT_EQ(tool("zv_checkproduct", {std::to_string(router)}).out, "p" + std::to_string(router));
    }
    EXPECT_EQ(logged("remote_status_port"), 0);
}

}  // namespace
}  // namespace zvtest

// A refusal concerning a router the lab has is an answer: the service (or
// the client library, for a text too long to send) says why with a
// positive result, and each tool does with it what it does with every
// positive result. Only a router that gave no answer is negative, and an
// id the lab has no router of, which nothing answers.
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <thread>

#include "client.h"
#include "lab_fixture.hpp"
#include "postgresql_server.hpp"

namespace zvtest {
namespace {

class Refusals : public LabTest {
protected:
    void SetUp() override {
        LabTest::SetUp();
        ASSERT_EQ(lab({"add", "7", "--user", "admin"}).status, 0);
    }
};

struct ToolCase {
    const char* name;
    std::string tool = "";
    std::vector<std::string> args = {};
    std::string out = "", err = "";
    int status;
};

void expect_outcomes(const std::function<Outcome(const ToolCase&)>& run_case, const std::vector<ToolCase>& cases) {
    for (const ToolCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome got = run_case(c);
        EXPECT_EQ(got.out, c.out);
        EXPECT_EQ(got.err, c.err);
        EXPECT_EQ(got.status, c.status);
    }
}

// A value the callers' buffers would not take whole: refused, the old one
// kept, and the run that asked for it ends 0, its reconnect answered.
TEST_F(Refusals, ValueTooLongIsRefusedAndTheOldOneKept) {
    struct Row {
        const char* option;
        std::size_t size;  // one beyond the longest value taken
    };
    const Row rows[] = {{"-i", 30}, {"-u", 30}, {"-s", 30}, {"-t", 30}, {"-p", 8192}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.option);
        const std::string kept = tool("zv_remoteinfo", {row.option, "7"}).out;
        ASSERT_FALSE(kept.empty());
        const Outcome changed = tool("zv_remotechange", {row.option, std::string(row.size, 'x'), "7"});
        EXPECT_EQ(changed.status, 0);
        EXPECT_EQ(changed.out + changed.err, "");
        EXPECT_EQ(tool("zv_remoteinfo", {row.option, "7"}).out, kept);
    }
    const Answer refused = request(7, remote_change_user, std::string(30, 'u').c_str());
    EXPECT_EQ(refused.result, ZV_WIRE_REFUSED);
    EXPECT_EQ(refused.text, "user longer than 29 characters");
}

// A text longer than the wire carries is refused by the client library
// itself, before anything is sent.
TEST_F(Refusals, CommandTooLongToSend) {
    const Outcome got = tool("zv_remote", {"7", "echo " + std::string(ZV_WIRE_MAX_TEXT, 'x')});
    EXPECT_EQ(got.out, "request text longer than " + std::to_string(ZV_WIRE_MAX_TEXT) + " bytes\n");
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(read_file(dir.path() + "/requests.log").find("xxxxxxxx"), std::string::npos);
}

// What no tool sends, asked through the library: refused, not lost.
TEST_F(Refusals, RequestsTheServiceDoesNotTake) {
    struct Row {
        const char* name;
        client_request code;
        const char* parameter;
        std::string why;
    };
    const Row rows[] = {
        {"NoCommand", remote_process, nullptr, "no command given"},
        {"NoValue", remote_change_port, nullptr, "no value given"},
        {"NotARequest", remote_response_ok, nullptr, "not a request"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Answer got = request(7, row.code, row.parameter);
        EXPECT_EQ(got.result, ZV_WIRE_REFUSED);
        EXPECT_EQ(got.text, row.why);
    }
    // A code beyond the request codes, which no client_request holds.
    zv_reply reply;
    ASSERT_EQ(zv_call(zv_op_pipe, 7, 99, 0, "x", &reply), 0);
    EXPECT_EQ(reply.result, ZV_WIRE_REFUSED);
    EXPECT_EQ(std::string(reply.payload, reply.length), "not a request");
    EXPECT_EQ(request(7, remote_status_port, nullptr).text, "22");
}

// zvlab says a refusal as it says every failure: its text, status 2.
TEST_F(Refusals, LabCommandsARouterCannotTake) {
    ASSERT_EQ(lab({"add", "40", "--real", "--address", "127.0.0.1", "--port", "1", "--user", "admin", "--password-stdin"},
                  "pw\n")
                  .status,
              0);
    expect_outcomes([this](const ToolCase& c) { return lab(c.args); },
                    {
                        {.name = "AcceptKeyOfASimulatedRouter",
                         .args = {"accept-key", "7"},
                         .err = "zvlab: router 7 is not a real router\n",
                         .status = 2},
                    });
    // A real router has no shell of the lab's: the service refuses it, and
    // zvlab refuses it before asking.
    zv_reply reply;
    ASSERT_EQ(zv_shell(40, "dumb", STDIN_FILENO, &reply), 0);
    EXPECT_EQ(reply.result, ZV_WIRE_REFUSED);
    EXPECT_STREQ(reply.payload, "router 40 is real: reach it with ssh");
    const Outcome shell = lab({"shell", "40"});
    EXPECT_EQ(shell.status, 2);
    EXPECT_EQ(shell.err.rfind("zvlab: ", 0), 0u) << shell.err;
}

std::string host_of(const TempDir& dir) {
    char name[HOST_NAME_MAX + 1] = {};
    gethostname(name, sizeof name - 1);
    return std::string(name) + ":" + std::filesystem::canonical(dir.path()).string();
}

// Two labs on one shared store, each standing for a control host: a change
// from the host that does not simulate the router is stored, and its
// reconnect is refused, so the run ends 0 as on the router's own host.
TEST(SharedRefusals, ChangesFromTheOtherHostEndZero) {
    PostgresqlServer server;
    ASSERT_TRUE(server.running()) << server.error;
    const std::string location = server.database("refusals");
    const TempDir a, b;
    const auto lab = [](const TempDir& dir, const std::vector<std::string>& args) {
        return run(bin("zvlab"), args, {"ZV_LAB_DIR=" + dir.path()});
    };
    const auto tool = [](const TempDir& dir, const std::string& name, const std::vector<std::string>& args) {
        return run(bin(name), args, {"ZV_LAB_DIR=" + dir.path()});
    };
    for (const TempDir* dir : {&a, &b}) ASSERT_EQ(lab(*dir, {"create", "--store", location}).status, 0);
    ASSERT_EQ(lab(a, {"add", "7"}).status, 0);

    std::vector<std::thread> changers;
    std::vector<int> statuses(20, -1);
    for (int i = 0; i < 20; ++i)
        changers.emplace_back([&, i] {
            statuses[i] = tool(i % 2 ? a : b, "zv_remotechange", {"-u", "user" + std::to_string(i), "7"}).status;
        });
    for (std::thread& changer : changers) changer.join();
    for (int i = 0; i < 20; ++i) EXPECT_EQ(statuses[i], 0) << (i % 2 ? "from the simulating host " : "from the other host ") << i;
    ASSERT_EQ(tool(b, "zv_remotechange", {"-u", "bob", "7"}).status, 0);
    EXPECT_EQ(tool(a, "zv_remoteinfo", {"-u", "7"}).out, "bob");

    const std::string elsewhere = "router 7 is simulated on " + host_of(a);
    const Outcome remote = tool(b, "zv_remote", {"7", "echo here"});
    EXPECT_EQ(remote.out, elsewhere + "\n");
    EXPECT_EQ(remote.err, "");
    EXPECT_EQ(remote.status, 1);
    EXPECT_EQ(tool(a, "zv_remote", {"7", "echo here"}).out, "here\n");
    for (const TempDir* dir : {&a, &b}) EXPECT_EQ(lab(*dir, {"service", "stop"}).status, 0);
}

}  // namespace
}  // namespace zvtest

// The stand-in's access settings store, through pipe_request.
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>

#include "lab_fixture.hpp"
#include "postgresql_server.hpp"

namespace zvtest {
namespace {

struct SettingCodes {
    const char* name;
    client_request change, status;
    std::size_t limit;
};
const SettingCodes kSettings[] = {
    {"address", remote_change_address, remote_status_address, 29},
    {"port", remote_change_port, remote_status_port, 8191},
    {"user", remote_change_user, remote_status_user, 29},
    {"pass", remote_change_pass, remote_status_pass, 29},
    {"protocol", remote_change_protocol, remote_status_protocol, 29},
};

// Router 12 is in the lab; settings are stored for routers the lab has.
// Every case runs on both kinds of store: the lab's own file, and a
// database on a PostgreSQL server.
class Settings : public LabTest, public testing::WithParamInterface<std::string> {
protected:
    void SetUp() override {
        if (GetParam() == "postgresql") {
            server.emplace();
            ASSERT_TRUE(server->running()) << server->error;
            store = server->database("lab");
            ASSERT_EQ(server->error, "");
        }
        LabTest::SetUp();
        ASSERT_EQ(lab({"add", "12"}).status, 0);
    }
    std::optional<PostgresqlServer> server;
};

INSTANTIATE_TEST_SUITE_P(Stores, Settings, testing::Values("sqlite", "postgresql"),
                         [](const testing::TestParamInfo<std::string>& param) { return param.param; });

TEST_P(Settings, EveryValueRoundTripsByteForByte) {
    const std::string hostile = "a b'\"$(x)`y`;&|\\\n\r\t\xff*";
    for (const SettingCodes& s : kSettings) {
        SCOPED_TRACE(s.name);
        for (const std::string& value : {std::string(""), hostile, std::string(s.limit, 'x')}) {
            EXPECT_EQ(request(12, s.change, value.c_str()).result, 0);
            const Answer got = request(12, s.status, nullptr);
            EXPECT_EQ(got.result, 0);
            EXPECT_EQ(got.text, value);
        }
    }
}

TEST_P(Settings, ValueBeyondTheAnswerSizeIsRefusedAndNotStored) {
    for (const SettingCodes& s : kSettings) {
        SCOPED_TRACE(s.name);
        ASSERT_EQ(request(12, s.change, "kept").result, 0);
        const Answer refused = request(12, s.change, std::string(s.limit + 1, 'x').c_str());
        EXPECT_EQ(refused.result, ZV_WIRE_REFUSED);
        EXPECT_EQ(refused.text.substr(0, std::strlen(s.name)), s.name);
        EXPECT_EQ(request(12, s.status, nullptr).text, "kept");
    }
}

// A change for a router the lab does not have stores nothing: no router
// appears with it, whatever its id.
TEST_P(Settings, ChangeOfAnUnknownRouterIsRefused) {
    for (const int router : {40, 65536, 2147483647, -3}) {
        SCOPED_TRACE(router);
        for (const SettingCodes& s : kSettings) {
            const Answer changed = request(router, s.change, "2222");
            EXPECT_EQ(changed.result, ZV_WIRE_REFUSED);
            EXPECT_EQ(changed.text, "unknown router " + std::to_string(router));
            const Answer status = request(router, s.status, nullptr);
            EXPECT_EQ(status.result, ZV_WIRE_REFUSED);
            EXPECT_EQ(status.text, "unknown router " + std::to_string(router));
        }
    }
    const Outcome listed = lab({"list"});
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(listed.out.find("router 40"), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find("router 2147483647"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("router 12:"), std::string::npos) << listed.out;
}

// Callers give status requests buffers of 30 bytes.
TEST_P(Settings, StatusAnswersFitThirtyBytes) {
    ASSERT_EQ(setenv("ZV_LAB_DIR", (dir.path() + "/a-lab-directory-whose-name-is-long").c_str(), 1), 0);
    for (client_request code : {remote_status_address, remote_status_user, remote_status_pass, remote_status_protocol}) {
        char answer[64];
        std::memset(answer, 'Z', sizeof answer);
        EXPECT_LT(pipe_request(2147483647, code, nullptr, answer), 0);
        EXPECT_LE(std::strlen(answer), 29u);
        EXPECT_EQ(std::string(answer + 30, 34), std::string(34, 'Z'));
    }
}

TEST_P(Settings, DefaultConfRestoresWhatTheRouterWasAddedWith) {
    ASSERT_EQ(lab({"add", "7", "--port", "22", "--user", "admin"}).status, 0);
    ASSERT_EQ(request(7, remote_change_port, "2222").result, 0);
    ASSERT_EQ(request(7, remote_change_user, "other").result, 0);
    EXPECT_EQ(request(7, remote_default_conf, nullptr).result, 0);
    EXPECT_EQ(request(7, remote_status_port, nullptr).text, "22");
    EXPECT_EQ(request(7, remote_status_user, nullptr).text, "admin");
    EXPECT_EQ(request(8, remote_default_conf, nullptr).result, ZV_WIRE_REFUSED);
}

TEST_P(Settings, ReconnectChecksTheRouterCanBeReached) {
    ASSERT_EQ(lab({"add", "7"}).status, 0);
    EXPECT_EQ(request(7, remote_reconnect, nullptr).result, 0);
    EXPECT_EQ(request(7, remote_close_conn, nullptr).result, 0);
    // The protocol is a stored value for the tools: any reaches a simulated router.
    ASSERT_EQ(request(7, remote_change_protocol, "telnet").result, 0);
    EXPECT_EQ(request(7, remote_reconnect, nullptr).result, 0);
    ASSERT_EQ(lab({"add", "9"}).status, 0);
    std::filesystem::remove_all(dir.path() + "/routers/9");  // an entry, but no root
    EXPECT_LT(request(9, remote_reconnect, nullptr).result, 0);
    EXPECT_EQ(request(10, remote_reconnect, nullptr).result, ZV_WIRE_REFUSED);
}

TEST_P(Settings, NoLabIsNoAnswer) {
    ASSERT_EQ(setenv("ZV_LAB_DIR", (dir.path() + "/none").c_str(), 1), 0);
    const Answer got = request(7, remote_change_port, "22");
    EXPECT_LT(got.result, 0);
    EXPECT_NE(got.text.find("no lab at"), std::string::npos);
}

// Many tool processes change settings at once: every change lands.
TEST_P(Settings, OverlappingChangesAreNeverLost) {
    constexpr int kWriters = 24, kChanges = 20;
    for (const int router : std::vector<int>{7, 105, 106, 107, 108, 109, 110, 111, 112, 113, 114, 115, 116, 117, 118,
                                             119, 120, 121, 122, 123})
        ASSERT_EQ(lab({"add", std::to_string(router)}).status, 0);
    std::vector<pid_t> writers;
    for (int w = 0; w < kWriters; ++w) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Writers 0 to 4 share router 7, a setting each; the rest own a router.
            bool ok = true;
            for (int c = 0; c < kChanges; ++c) {
                const std::string value = std::to_string(w) + "-" + std::to_string(c);
                if (w < 5) ok &= request(7, kSettings[w].change, value.c_str()).result == 0;
                for (const SettingCodes& s : kSettings)
                    if (w >= 5) ok &= request(100 + w, s.change, value.c_str()).result == 0;
            }
            _exit(ok ? 0 : 1);
        }
        writers.push_back(pid);
    }
    for (pid_t pid : writers) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::string last = "-" + std::to_string(kChanges - 1);
    for (int w = 0; w < 5; ++w) EXPECT_EQ(request(7, kSettings[w].status, nullptr).text, std::to_string(w) + last);
    for (int w = 5; w < kWriters; ++w)
        for (const SettingCodes& s : kSettings) EXPECT_EQ(request(100 + w, s.status, nullptr).text, std::to_string(w) + last);
}

}  // namespace
}  // namespace zvtest

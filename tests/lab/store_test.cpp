// The stand-in's store: access settings through pipe_request, records as
// the tools read them, stores of every earlier version brought up to this
// one, on the lab's own file and on a PostgreSQL server alike.
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "database.h"
#include "disk.hpp"
#include "lab_fixture.hpp"
#include "postgresql_server.hpp"
#include "sqlite_file.hpp"
#include "store/store.hpp"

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

// A value of the setting: an address takes only an address (the service
// refuses any other), the rest any text.
std::string sample(const SettingCodes& s, int a, int b) {
    if (s.change == remote_change_address) return "127.42." + std::to_string(a) + "." + std::to_string(b);
    return std::to_string(a) + "-" + std::to_string(b);
}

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
        const std::vector<std::string> values = s.change == remote_change_address
                                                    ? std::vector<std::string>{"127.42.0.99", "255.255.255.255"}
                                                    : std::vector<std::string>{"", hostile, std::string(s.limit, 'x')};
        for (const std::string& value : values) {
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
        const std::string kept = sample(s, 1, 2);
        ASSERT_EQ(request(12, s.change, kept.c_str()).result, 0);
        const Answer refused = request(12, s.change, std::string(s.limit + 1, 'x').c_str());
        EXPECT_EQ(refused.result, ZV_WIRE_REFUSED);
        EXPECT_EQ(refused.text.substr(0, std::strlen(s.name)), s.name);
        EXPECT_EQ(request(12, s.status, nullptr).text, kept);
    }
}

// A change for a router the lab does not have stores nothing: no router
// appears with it, whatever its id, and no answer comes.
TEST_P(Settings, ChangeOfAnUnknownRouterIsUnanswered) {
    for (const int router : {40, 65536, 2147483647, -3}) {
        SCOPED_TRACE(router);
        for (const SettingCodes& s : kSettings) {
            const Answer changed = request(router, s.change, "2222");
            EXPECT_LT(changed.result, 0);
            EXPECT_EQ(changed.text, "unknown router " + std::to_string(router));
            const Answer status = request(router, s.status, nullptr);
            EXPECT_LT(status.result, 0);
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
    EXPECT_LT(request(8, remote_default_conf, nullptr).result, 0);  // no router to answer
}

TEST_P(Settings, ReconnectChecksTheRouterCanBeReached) {
    ASSERT_EQ(lab({"add", "7"}).status, 0);
    EXPECT_EQ(request(7, remote_reconnect, nullptr).result, 0);
    EXPECT_EQ(request(7, remote_close_conn, nullptr).result, 0);
    // The protocol is a stored value for the tools: any reaches a simulated router.
    ASSERT_EQ(request(7, remote_change_protocol, "telnet").result, 0);
    EXPECT_EQ(request(7, remote_reconnect, nullptr).result, 0);
    ASSERT_EQ(lab({"add", "9"}).status, 0);
    lab::remove_router_root(dir.path() + "/routers/9");  // an entry, but no root
    EXPECT_LT(request(9, remote_reconnect, nullptr).result, 0);
    EXPECT_LT(request(10, remote_reconnect, nullptr).result, 0);  // no router to answer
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
                if (w < 5) ok &= request(7, kSettings[w].change, sample(kSettings[w], w, c).c_str()).result == 0;
                for (const SettingCodes& s : kSettings)
                    if (w >= 5) ok &= request(100 + w, s.change, sample(s, w, c).c_str()).result == 0;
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
    for (int w = 0; w < 5; ++w)
        EXPECT_EQ(request(7, kSettings[w].status, nullptr).text, sample(kSettings[w], w, kChanges - 1));
    for (int w = 5; w < kWriters; ++w)
        for (const SettingCodes& s : kSettings)
            EXPECT_EQ(request(100 + w, s.status, nullptr).text, sample(s, w, kChanges - 1));
}

// What the wire carries is stored whole; a longer product or record is
// refused when stored, with its limit, and what was there stays.
TEST_P(Settings, RecordsTheWireCannotCarryAreRefusedWhenStored) {
    const std::size_t payload = 64 * 1024;
    const auto entries = [](std::size_t total, std::size_t count) {
        std::vector<std::string> args;
        for (std::size_t i = 0; i < count; ++i) args.push_back(std::string(total / count + (i < total % count), 'a' + i));
        return args;
    };
    struct Case {
        const char* name;
        std::vector<std::string> args;  // after the router's id
        std::string err;                // empty: stored
    };
    const auto with = [](std::vector<std::string> head, const std::vector<std::string>& tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    const std::vector<std::string> interface = {"2", "eth0", "10.0.0.1", "lan"};  // 15 bytes
    const Case cases[] = {
        {.name = "ProductThatFits", .args = {std::string(payload, 'p')}, .err = ""},
        {.name = "ProductOneByteOver",
         .args = {std::string(payload + 1, 'q')},
         .err = "zvlab: product longer than 65536 bytes\n"},
        {.name = "SimThatFits", .args = with({"1"}, entries(payload - 6 * 4, 6)), .err = ""},
        {.name = "SimOneByteOver",
         .args = with({"1"}, entries(payload - 6 * 4 + 1, 6)),
         .err = "zvlab: sim record longer than 65512 bytes (its entries together)\n"},
        // The router takes its name, address and kind: only its last entry, the lookups', is long.
        {.name = "InterfaceThatFits", .args = with(interface, entries(payload - 4 * 4 - 15, 1)), .err = ""},
        {.name = "InterfaceOneByteOver",
         .args = with(interface, entries(payload - 4 * 4 - 15 + 1, 1)),
         .err = "zvlab: interface record longer than 65520 bytes (its entries together)\n"},
    };
    std::map<std::string, std::vector<std::string>> stored;  // by command: what the store holds
    for (const auto& [command, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"product", {"kept"}}, {"sim", {"1", "kept"}}, {"interface", {"2", "kept"}}}) {
        ASSERT_EQ(lab(with({command, "12"}, args)).status, 0);
        stored[command] = {"kept"};
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = c.name;
        const std::string command = name.rfind("Product", 0) == 0 ? "product" : name.rfind("Sim", 0) == 0 ? "sim" : "interface";
        const Outcome got = lab(with({command, "12"}, c.args));
        EXPECT_EQ(got.err, c.err);
        EXPECT_EQ(got.status, c.err.empty() ? 0 : 2);
        if (c.err.empty()) stored[command].assign(c.args.begin() + (command != "product"), c.args.end());
        // Read back as a tool reads it: whole, or what was there before.
        std::vector<std::string> found;
        if (command == "product") {
            char* product = database_sel_product(12);
            ASSERT_NE(product, nullptr);
            found.emplace_back(product);
            free(product);
        } else {
            char** record = command == "sim" ? database_sel_sim(12, 1) : database_sel_interface(12, 2);
            ASSERT_NE(record, nullptr);
            for (std::size_t i = 0; i < stored[command].size(); ++i) found.emplace_back(record[i] ? record[i] : "(null)");
            database_result_free(record);
        }
        EXPECT_TRUE(found == stored[command]) << found.front().size() << " bytes read back first";
    }
}

// An import stores its document whole or not at all: one the store
// refuses at its last record leaves every router as it was.
TEST_P(Settings, ImportThatFailsAtItsLastRecordStoresNothing) {
    ASSERT_EQ(lab({"add", "13", "--port", "1313"}).status, 0);
    ASSERT_EQ(lab({"product", "13", "before"}).status, 0);
    const Outcome exported = lab({"export", "--passwords"});
    ASSERT_EQ(exported.status, 0) << exported.err;
    std::string document = exported.out;
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"\"port\": \"1313\"", "\"port\": \"4444\""},
             {"\"product\": \"before\"", "\"product\": \"" + std::string(64 * 1024 + 1, 'x') + "\""}}) {
        const std::size_t at = document.find(from);
        ASSERT_NE(at, std::string::npos) << from << "\n" << document;
        document.replace(at, from.size(), to);
    }
    const Outcome imported = lab({"import"}, document);
    EXPECT_EQ(imported.status, 2);
    EXPECT_NE(imported.err.find("product longer than 65536 bytes"), std::string::npos) << imported.err;
    EXPECT_EQ(request(13, remote_status_port, nullptr).text, "1313");
    EXPECT_EQ(lab({"export", "--passwords"}).out, exported.out);
}

// A store of every earlier version, made as that version's lab left it
// (one fixture each), opens and is brought up to this one in place, with
// everything it held: a router's kind from the table of real routers,
// which stays for the services of older labs that still read it.
class Migration : public testing::TestWithParam<std::string> {
protected:
    void TearDown() override {
        for (const TempDir& dir : labs) run(bin("zvlab"), {"service", "stop"}, {"ZV_LAB_DIR=" + dir.path()});
    }
    // A lab whose store is the fixture of `version`, as that version kept it.
    std::string lab_of(int version) {
        const std::string fixture = read_file(std::string(ZV_TESTS_DIR) + "/lab/fixtures/store-v" + std::to_string(version) + ".sql");
        const TempDir& dir = labs.emplace_back();
        for (const char* own : {"/routers", "/service"}) std::filesystem::create_directory(dir.path() + own);
        if (GetParam() == "sqlite") {
            sql(dir.path() + "/lab.db",
                fixture + (version ? "PRAGMA user_version = " + std::to_string(version) + ";" : ""));
            return dir.path();
        }
        const std::string name = "v" + std::to_string(version);
        std::ofstream(dir.path() + "/lab.conf") << "store = " << server->database(name) << "\n";
        const std::string recorded = "CREATE TABLE schema_version(version INTEGER NOT NULL);"
                                     "INSERT INTO schema_version VALUES(" + std::to_string(version) + ");";
        server->query(name, fixture + (version ? recorded : ""));
        return dir.path();
    }
    // The first column of a query on the store of the lab of `version`.
    std::vector<std::string> query(int version, const std::string& statement) {
        if (GetParam() == "postgresql") return server->query("v" + std::to_string(version), statement);
        const std::string db = labs.at(static_cast<std::size_t>(version)).path() + "/lab.db";
        const int number = sql_number(db, statement);
        return number < 0 ? std::vector<std::string>{} : std::vector<std::string>{std::to_string(number)};
    }

    Migration() {
        if (GetParam() == "postgresql") server.emplace();
    }
    std::optional<PostgresqlServer> server;  // first made, last gone
    std::deque<TempDir> labs;
};

INSTANTIATE_TEST_SUITE_P(Stores, Migration, testing::Values("sqlite", "postgresql"),
                         [](const testing::TestParamInfo<std::string>& param) { return param.param; });

TEST_P(Migration, EveryEarlierVersionOpensWithEverythingItHeld) {
    if (server) {
        ASSERT_TRUE(server->running()) << server->error;
    }
    for (int version = 0; version < lab::schema_version(); ++version) {
        SCOPED_TRACE("version " + std::to_string(version));
        const std::string dir = lab_of(version);
        ASSERT_EQ(server ? server->error : "", "");
        const auto zvlab = [&](const std::vector<std::string>& args) {
            return run(bin("zvlab"), args, {"ZV_LAB_DIR=" + dir});
        };
        const Outcome listed = zvlab({"list"});
        ASSERT_EQ(listed.status, 0) << listed.err;
        EXPECT_NE(listed.out.find("router 21: address 127.42.0.21, port 2022, user admin, password set, protocol sim, "
                                  "simulated, root none\n"),
                  std::string::npos)
            << listed.out;
        EXPECT_NE(listed.out.find("sim 21 1: \"8944\" \\N \"555\" \\N \\N \\N\n"), std::string::npos) << listed.out;
        if (version >= 1) {
            EXPECT_NE(listed.out.find("interface 21 2: \"eth0\" \"192.168.1.1\" \\N \\N\n"), std::string::npos);
            EXPECT_NE(listed.out.find("product 21: \"XR-500\"\n"), std::string::npos);
        }
        if (version >= 2) {
            EXPECT_NE(listed.out.find("router 31: address 127.0.0.1, port 1, user root, password set, protocol ssh, "
                                      "real (over SSH)\n"),
                      std::string::npos)
                << listed.out;
            EXPECT_EQ(query(version, "SELECT id FROM real_routers"), std::vector<std::string>{"31"});
        }
        if (version >= 3) {
            EXPECT_NE(zvlab({"export"}).out.find("\"host\": \"ci-2:/var/zarvel/lab\""), std::string::npos);
        }
        EXPECT_EQ(query(version, server ? "SELECT version FROM schema_version" : "PRAGMA user_version"),
                  std::vector<std::string>{std::to_string(lab::schema_version())});
        // The links' table is there, empty where no lab had links; a link
        // stored more than once, either way round, is one, the first stored,
        // and an interface on several links is on the first alone.
        if (version < 7) {
            EXPECT_EQ(query(version, "SELECT COUNT(*) FROM links"), std::vector<std::string>{"0"});
        } else {
            const Outcome links = zvlab({"link", "list"});
            EXPECT_EQ(links.status, 0) << links.err;
            EXPECT_EQ(links.out,
                      "21:eth1 22:eth1 up, delay 5 ms, jitter 0 ms, loss 0 %, rate unlimited\n"
                      "21:eth2 22:eth2 down, delay 0 ms, jitter 0 ms, loss 0 %, rate unlimited\n");
            const Outcome removed = zvlab({"link", "remove", "22", "21:eth1"});
            EXPECT_EQ(removed.status, 0) << removed.err;
        }
        // The store keeps one link for each pair of interfaces, whichever end comes first.
        const std::string link = "INSERT INTO links VALUES(9, 21, 'eth9', 22, 'eth9', 0, 0, 0, 0, 1) RETURNING id";
        EXPECT_EQ(query(version, link), std::vector<std::string>{"9"});
        EXPECT_EQ(query(version, "INSERT INTO links VALUES(10, 22, 'eth9', 21, 'eth9', 0, 0, 0, 0, 1) RETURNING id"),
                  std::vector<std::string>{});
        if (server) server->error.clear();  // the refused insert's
        // Its changes are counted from here on, for the records snapshots.
        EXPECT_EQ(query(version, "SELECT COUNT(*) FROM generation"), std::vector<std::string>{"1"});
        // No range of uids yet: the lab's service takes one when it starts.
        EXPECT_EQ(query(version, "SELECT COUNT(*) FROM uid_ranges"), std::vector<std::string>{"0"});
        // No router answers from a recording yet.
        EXPECT_EQ(query(version, "SELECT COUNT(*) FROM routers WHERE replay_file <> ''"), std::vector<std::string>{"0"});

        // The service reads it as it is now; the defaults are those it had.
        const Outcome port = run(bin("zv_remoteinfo"), {"-p", "21"}, {"ZV_LAB_DIR=" + dir});
        EXPECT_EQ(port.out, "2022");
        EXPECT_EQ(port.status, 0) << port.err;
        // A router's kind, as routers come and go, reaches the table older labs read.
        if (version >= 2) {
            ASSERT_EQ(zvlab({"remove", "31"}).status, 0);
            const Outcome added = run(bin("zvlab"),
                                      {"add", "32", "--real", "--address", "127.0.0.1", "--port", "1", "--user",
                                       "root", "--password-stdin"},
                                      {"ZV_LAB_DIR=" + dir}, "pw\n");
            ASSERT_EQ(added.status, 0) << added.err;
            EXPECT_EQ(query(version, "SELECT id FROM real_routers"), std::vector<std::string>{"32"});
        }
    }
}

// Each kind's names, read back: the router kinds as the store keeps them
// and as zvlab shows them, the record kinds as the lab's files name them.
TEST(StoreKinds, EachNameTakenBackToItsKind) {
    const struct {
        lab::RouterKind kind;
        const char* stored;
        const char* shown;
    } routers[] = {
        {.kind = lab::RouterKind::simulated, .stored = "simulated", .shown = "simulated"},
        {.kind = lab::RouterKind::ssh, .stored = "ssh", .shown = "real"},
        {.kind = lab::RouterKind::replay, .stored = "replay", .shown = "replay"},
    };
    for (const auto& c : routers) {
        SCOPED_TRACE(c.stored);
        EXPECT_STREQ(lab::kind_name(c.kind), c.stored);
        EXPECT_STREQ(lab::kind_shown(c.kind), c.shown);
        EXPECT_EQ(lab::kind_named(c.stored), c.kind);
        EXPECT_EQ(lab::kind_shown_named(c.shown), c.kind);
    }
    EXPECT_EQ(lab::kind_named("real"), std::nullopt) << "the store keeps ssh";
    EXPECT_EQ(lab::kind_shown_named("ssh"), std::nullopt) << "zvlab shows real";
    const struct {
        lab::RecordKind kind;
        const char* name;
        std::size_t entries;
        const char* key;
    } records[] = {
        {.kind = lab::RecordKind::sim, .name = "sim", .entries = 6, .key = "position"},
        {.kind = lab::RecordKind::interface, .name = "interface", .entries = 4, .key = "type"},
        {.kind = lab::RecordKind::product, .name = "product", .entries = 1, .key = ""},
    };
    for (const auto& c : records) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(lab::record_kind_name(c.kind), c.name);
        EXPECT_EQ(lab::record_kind_named(c.name), c.kind);
        EXPECT_EQ(lab::record_entries(c.kind), c.entries);
        EXPECT_STREQ(lab::record_key_name(c.kind), c.key);
    }
    for (const char* wrong : {"", "Sim", "interfaces", "link"}) {
        SCOPED_TRACE(wrong);
        EXPECT_EQ(lab::record_kind_named(wrong), std::nullopt);
    }
}

}  // namespace
}  // namespace zvtest

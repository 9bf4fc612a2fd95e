// The lab's core as its programs meet it: the settings table and lab.conf,
// and the shape of the lab's sources.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lab_fixture.hpp"
#include "router_state.hpp"
#include "settings.hpp"

namespace zvtest {
namespace {

using ConfigTest = LabTest;

// getline drops the newline, so a text that ends in one gives no empty last element, while a blank
// line in the middle stays as an empty string. Empty text gives an empty vector.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST_F(ConfigTest, ListsExactlyTheTableWithDefaults) {
    const Outcome got = lab({"config"});
    ASSERT_EQ(got.status, 0) << got.err;
    // The expectation is built from the table itself and compared as a whole vector, so a missing,
    // extra or reordered line fails just as a wrong default does.
    std::vector<std::string> expected;
    for (const lab::SettingRow& row : lab::setting_rows())
        expected.push_back(std::string(row.name) + " = " + std::to_string(row.fallback) + "   # " + row.says);
    EXPECT_EQ(lines_of(got.out), expected);
}

// The README's table of settings, as "<name> <default>" rows in its order.
std::vector<std::string> readme_settings() {
    // The path hangs on ZV_TESTS_DIR rather than on the working directory. If the file does not
    // open, the loop reads nothing and the caller compares an empty list.
    std::ifstream in(std::filesystem::path(ZV_TESTS_DIR) / "../README.md");
    std::vector<std::string> rows;
    bool in_section = false;
    for (std::string line; std::getline(in, line);) {
        // rfind with position 0 asks whether the line starts with the text, without searching the
        // rest of it.
        if (line.rfind("The lab's settings", 0) == 0) in_section = true;
        if (!in_section) continue;
        // A blank line ends the table once a row has been taken. The blank lines between the
        // section's first line and the table come while rows is still empty, so they are passed
        // over.
        if (line.empty() && !rows.empty()) break;
        // A table's heading and its rule of dashes do not open with a backtick, so they fall out
        // here along with the prose around the table.
        if (line.rfind("| `", 0) != 0) continue;
        // The name starts after the three characters "| `", and the default four characters past
        // the closing backtick, over "` | ". For "| `request_timeout` | 5 |" name_end is 18, the
        // default starts at 22 and default_end is 23, which gives the row "request_timeout 5".
        // Other spacing in the README would break these offsets.
        const std::size_t name_end = line.find('`', 3), default_end = line.find(" |", name_end + 4);
        rows.push_back(line.substr(3, name_end - 3) + " " + line.substr(name_end + 4, default_end - name_end - 4));
    }
    return rows;
}

// Order counts here too: a setting added to the table, or a default changed there, needs the same
// change at the same place in the README.
TEST(Readme, SettingsTableHoldsEverySettingWithItsDefault) {
    std::vector<std::string> expected;
    for (const lab::SettingRow& row : lab::setting_rows())
        expected.push_back(std::string(row.name) + " " + std::to_string(row.fallback));
    EXPECT_EQ(readme_settings(), expected);
}

TEST_F(ConfigTest, ASettingSetIsListedAndKeptAcrossOtherChanges) {
    ASSERT_EQ(lab({"config", "request_timeout", "7"}).status, 0);
    // The second change goes to a different setting, so writing it has to carry the first one
    // over.
    ASSERT_EQ(lab({"config", "web_body_time", "9"}).status, 0);
    // The 20 characters take in the space after the 7, so a value such as 70 would not pass, and
    // the rest of the line is left to the listing test.
    EXPECT_EQ(lab({"config", "request_timeout"}).out.substr(0, 20), "request_timeout = 7 ");
    // The file is compared whole: it holds the two settings that were set, and no line for a
    // setting still at its default.
    EXPECT_EQ(read_file(dir.path() + "/lab.conf"), "request_timeout = 7\nweb_body_time = 9\n");
}

// A file edited by hand is read as strictly as zvlab writes it: a
// misspelt name would otherwise stand for the default without a word.
TEST_F(ConfigTest, AWrongLineOfTheFileIsRefusedWithItsNumber) {
    // The error names the file by this full path, so the expected messages are built from it.
    const std::string conf = dir.path() + "/lab.conf";
    struct Case {
        const char* name;
        std::string file;
        std::string says;
    };
    const Case cases[] = {
        {.name = "UnknownName",
         .file = "request_timeout = 5\n# a comment\n\nrequest_timout = 3\n",
         .says = conf + ":4: no such setting: request_timout"},
        {.name = "OutOfRange", .file = "reboot_down_time = 4000\n",
         .says = conf + ":1: reboot_down_time takes a whole number from 0 to 3600, not 4000"},
        {.name = "NotANumber", .file = "  # settings\nssh_idle_timeout = soon\n",
         .says = conf + ":2: ssh_idle_timeout takes a whole number from 1 to 86400, not soon"},
        {.name = "NoEqualsSign", .file = "request_timeout 5\n", .says = conf + ":1: not a line of the form name = value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The stream is a temporary, closed at the end of this statement, so the text is in the
        // file before zvlab reads it. Truncating clears what the case before it left.
        std::ofstream(conf, std::ios::trunc) << c.file;
        const Outcome listed = lab({"config"});
        EXPECT_EQ(listed.status, 2);
        // The whole of the error output is compared, so the wrong line must be the one thing
        // reported.
        EXPECT_EQ(listed.err, "zvlab: " + c.says + "\n");
        // A change keeps the file as it is rather than guessing at the line.
        const Outcome changed = lab({"config", "request_log_size", "64"});
        // The change itself names a different setting from the broken line, so it is the file that
        // makes it fail. The message is looked for inside the output, which leaves room for other
        // words around it.
        EXPECT_NE(changed.status, 0);
        EXPECT_NE(changed.err.find(c.says), std::string::npos) << changed.err;
        // Byte for byte the same, comments and blank lines included.
        EXPECT_EQ(read_file(conf), c.file);
    }
    // The checks in the loop do not end the test when they fail, so the broken file is removed in
    // that case too.
    std::filesystem::remove(conf);
}

// A service does not start on a file it cannot read: a tool says why.
TEST_F(ConfigTest, TheServiceDoesNotStartOnAWrongFile) {
    ASSERT_EQ(lab({"add", "5"}).status, 0);
    // The service is stopped before the wrong file is written, so the tool's request below finds
    // none running and needs a new one to start.
    ASSERT_EQ(lab({"service", "stop"}).status, 0);
    const std::string conf = dir.path() + "/lab.conf";
    // The first line is right and the second is not: one wrong line is enough to refuse the whole
    // file.
    std::ofstream(conf) << "request_timeout = 5\nrequest_timout = 3\n";
    const Outcome got = tool("zv_remote", {"5", "true"});
    EXPECT_EQ(got.status, 120);
    // The reason reaches the user through the tool's own error output, with the file and line that
    // zvlab config would name.
    EXPECT_NE(got.err.find(conf + ":2: no such setting: request_timout"), std::string::npos) << got.err;
    std::filesystem::remove(conf);
}

// The lab's sources, as their #include lines link them.
struct Sources {
    std::map<std::string, std::set<std::string>> includes;  // file (below lab/) -> lab files it includes
};

// The name a line #includes in double quotes, or nothing.
std::string included(const std::string& line) {
    // Blanks before the # and after it are allowed, as the preprocessor allows them: "  #  include
    // "store/store.hpp"" gives store/store.hpp.
    std::size_t at = line.find_first_not_of(" \t");
    if (at == std::string::npos || line[at] != '#') return "";
    at = line.find_first_not_of(" \t", at + 1);
    // The npos test has to come first, because compare throws when its position lies past the end
    // of the string.
    if (at == std::string::npos || line.compare(at, 7, "include") != 0) return "";
    const std::size_t open = line.find_first_not_of(" \t", at + 7);
    // An include in angle brackets ends here with an empty name, so system headers make no link.
    if (open == std::string::npos || line[open] != '"') return "";
    const std::size_t close = line.find('"', open + 1);
    // A quote that is not closed counts as no include, and the caller skips empty names.
    return close == std::string::npos ? "" : line.substr(open + 1, close - open - 1);
}

// Two passes are needed: a file may include a header that the directory walk reaches later, so
// names are looked up after all of them have been collected. The result is keyed by paths below
// lab, such as wire/x.hpp, which is what lets the tests below tell folders apart by prefix.
Sources read_sources(const std::filesystem::path& lab) {
    std::map<std::string, std::string> by_name;  // a header's name as included -> its path below lab/
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(lab)) {
        const std::string ext = entry.path().extension();
        if (ext != ".c" && ext != ".cpp" && ext != ".h" && ext != ".hpp") continue;
        files.push_back(entry.path());
        const std::string relative = std::filesystem::relative(entry.path(), lab).string();
        // The bare file name is one way to include a file, as from its own folder.
        by_name[entry.path().filename().string()] = relative;
        // included by its path below its library's folder, as "store/store.hpp"
        const std::size_t slash = relative.find('/');
        // The part after the first slash is the second way. A file lying directly in lab has no
        // slash and is known by its bare name alone.
        if (slash != std::string::npos) by_name[relative.substr(slash + 1)] = relative;
    }
    Sources sources;
    for (const auto& file : files) {
        const std::string relative = std::filesystem::relative(file, lab).string();
        std::ifstream in(file);
        // Taking the reference creates the entry, so a file that includes nothing from the lab is
        // still listed, with an empty set. References into a map stay valid as it grows.
        auto& linked = sources.includes[relative];
        for (std::string line; std::getline(in, line);) {
            std::string name = included(line);
            if (name.empty()) continue;
            while (name.rfind("../", 0) == 0) name = name.substr(name.find('/', 3) + 1);
            // A quoted name that matches no file below lab is dropped. The set keeps one link
            // however often a file is included.
            if (const auto known = by_name.find(name); known != by_name.end()) linked.insert(known->second);
        }
    }
    return sources;
}

// A file's module: its folder and name without the extension, so that a
// header and its source are one.
std::string module_of(const std::string& file) { return file.substr(0, file.rfind('.')); }

// A router's one state name and its reason, from whatever the service
// says of it; a router it has not met, and every router while none runs.
TEST(RouterStates, OneNameAndItsReason) {
    // The defaults let a row name just what matters to it. The field shown is compared when said
    // is set, since it is the text for what the service itself reports.
    struct Case {
        const char* name;
        lab::RouterKind kind = lab::RouterKind::simulated;
        std::optional<lab::RouterStatus> said = std::nullopt;  // nothing: the service has not met it
        std::string shown = "";                                // how zvlab service status shows it
        bool service = true;
        std::optional<std::string> elsewhere = std::nullopt;
        std::string state, reason = "";
        std::optional<long> left = std::nullopt;
        lab::Tone tone;
    };
    const lab::RouterKind real = lab::RouterKind::ssh;
    // Two texts are checked for one router. For Rebooting the service's own text is "rebooting (3
    // s left)", while the state splits into a name and the reason "3 s left". The same lack of a
    // session differs in tone by how it ended: refused and lost are failed, closed and never tried
    // are plain. For a replay a single missed request turns good into failed, and a router not yet
    // met counts as 0 answered, 0 missed.
    const Case cases[] = {
        {.name = "Up", .said = lab::RouterStatus{.state = "up"},
         .shown = "up", .state = "up", .tone = lab::Tone::good},
        {.name = "Starting", .said = lab::RouterStatus{.state = "starting"},
         .shown = "starting", .state = "starting", .tone = lab::Tone::passing},
        {.name = "Stopped", .said = lab::RouterStatus{.state = "stopped"},
         .shown = "stopped", .state = "stopped", .tone = lab::Tone::plain},
        {.name = "Rebooting",
         .said = lab::RouterStatus{.state = "rebooting", .left = 3},
         .shown = "rebooting (3 s left)",
         .state = "rebooting",
         .reason = "3 s left",
         .left = 3,
         .tone = lab::Tone::passing},
        {.name = "Down",
         .said = lab::RouterStatus{.state = "down", .reason = "starts with its next request"},
         .shown = "down (starts with its next request)",
         .state = "down",
         .reason = "starts with its next request",
         .tone = lab::Tone::failed},
        {.name = "NotMet", .said = std::nullopt, .state = "down", .reason = "starts with its next request", .tone = lab::Tone::failed},
        {.name = "NoService", .service = false, .state = "down", .reason = "no lab service runs", .tone = lab::Tone::plain},
        {.name = "Elsewhere",
         .said = std::nullopt,
         .elsewhere = "ci-2:/var/zarvel/lab",
         .state = "elsewhere",
         .reason = "simulated on ci-2:/var/zarvel/lab",
         .tone = lab::Tone::plain},
        {.name = "RealSession",
         .kind = real,
         .said = lab::RouterStatus{.kind = real, .state = "connected", .sessions = 1, .where = "router31.lab:22"},
         .shown = "real, session to router31.lab:22",
         .state = "connected",
         .reason = "session to router31.lab:22",
         .tone = lab::Tone::good},
        {.name = "RealSessions",
         .kind = real,
         .said = lab::RouterStatus{.kind = real, .state = "connected", .sessions = 2, .where = "router31.lab:22"},
         .shown = "real, 2 sessions to router31.lab:22",
         .state = "connected",
         .reason = "2 sessions to router31.lab:22",
         .tone = lab::Tone::good},
        {.name = "RealConnecting",
         .kind = real,
         .said = lab::RouterStatus{.kind = real, .state = "connecting", .where = "router31.lab:22"},
         .shown = "real, connecting to router31.lab:22",
         .state = "connecting",
         .reason = "router31.lab:22",
         .tone = lab::Tone::passing},
        {.name = "RealRefused",
         .kind = real,
         .said = lab::RouterStatus{.kind = real, .state = "no session", .how = "refused", .reason = "authentication failed"},
         .shown = "real, no session: authentication failed",
         .state = "no session",
         .reason = "authentication failed",
         .tone = lab::Tone::failed},
        {.name = "RealLost", .kind = real, .said = lab::RouterStatus{.kind = real, .state = "no session", .how = "lost", .reason = "lost"},
         .shown = "real, no session (lost)", .state = "no session", .reason = "lost", .tone = lab::Tone::failed},
        {.name = "RealIdle",
         .kind = real,
         .said = lab::RouterStatus{.kind = real, .state = "no session", .how = "closed", .reason = "closed after 30 s idle"},
         .shown = "real, no session (closed after 30 s idle)",
         .state = "no session",
         .reason = "closed after 30 s idle",
         .tone = lab::Tone::plain},
        {.name = "RealDropped", .kind = real, .said = lab::RouterStatus{.kind = real, .state = "no session", .how = "closed", .reason = "dropped"},
         .shown = "real, no session (dropped)", .state = "no session", .reason = "dropped", .tone = lab::Tone::plain},
        {.name = "RealNeverTried", .kind = real, .said = lab::RouterStatus{.kind = real, .state = "no session"},
         .shown = "real, no session", .state = "no session", .tone = lab::Tone::plain},
        {.name = "RealNotMet", .kind = real, .said = std::nullopt, .state = "no session", .tone = lab::Tone::plain},
        {.name = "RealNoService", .kind = real, .service = false, .state = "no session", .reason = "no lab service runs", .tone = lab::Tone::plain},
        {.name = "ReplayAnswered",
         .kind = lab::RouterKind::replay,
         .said = lab::RouterStatus{.kind = lab::RouterKind::replay, .state = "replay", .file = "/tmp/a, b.jsonl", .answered = 12},
         .shown = "replay of \"/tmp/a, b.jsonl\", 12 answered, 0 missed",
         .state = "replay",
         .reason = "12 answered, 0 missed",
         .tone = lab::Tone::good},
        {.name = "ReplayMissed",
         .kind = lab::RouterKind::replay,
         .said = lab::RouterStatus{.kind = lab::RouterKind::replay, .state = "replay", .file = "/tmp/a, b.jsonl", .answered = 12, .missed = 1},
         .shown = "replay of \"/tmp/a, b.jsonl\", 12 answered, 1 missed",
         .state = "replay",
         .reason = "12 answered, 1 missed",
         .tone = lab::Tone::failed},
        {.name = "ReplayNotMet", .kind = lab::RouterKind::replay, .state = "replay", .reason = "0 answered, 0 missed", .tone = lab::Tone::good},
        {.name = "ReplayNoService", .kind = lab::RouterKind::replay, .service = false, .state = "replay", .reason = "no lab service runs", .tone = lab::Tone::plain},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh status for each case, so that no router 31 from an earlier row is left in it.
        lab::ServiceStatus service;
        // Without an entry for 31 the service runs but has not met the router, which is a
        // different case from no service at all.
        if (c.said) service.routers[31] = *c.said;
        service.routers[32] = {.state = "up"};  // another router's state is not this one's
        const lab::RouterEntry entry{.id = 31, .kind = c.kind, .host = "", .settings = {}};
        // A null pointer stands for no running service. The entry supplies the kind, so the router
        // has a state name even when nothing has been reported of it.
        const lab::RouterState got = lab::router_state(entry, c.service ? &service : nullptr, c.elsewhere);
        EXPECT_EQ(got.name, c.state);
        EXPECT_EQ(got.reason, c.reason);
        // An empty optional is expected in all rows but Rebooting, so a state without a countdown
        // must not report 0 seconds.
        EXPECT_EQ(got.left, c.left);
        EXPECT_EQ(got.tone, c.tone);
        // The colon appears just when there is a reason: "up" stays as it is, and Rebooting
        // becomes "rebooting: 3 s left".
        EXPECT_EQ(got.shown(), c.reason.empty() ? c.state : c.state + ": " + c.reason);
        if (c.said) {
            EXPECT_EQ(lab::status_shown(*c.said), c.shown);
        }
    }
}

// GCC 12 takes the maps of a table built in place for maybe unset.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// The status goes over the wire as it is, and a status cut short or
// with a number that is none is not taken.
TEST(RouterStates, TheServicesStatusComesBackAsItWent) {
    const lab::RouterKind real = lab::RouterKind::ssh;
    struct Case {
        const char* name;
        lab::ServiceStatus status;
        std::string shown;
    };
    // BytesOfAnyKind gives its string a length of 8 because the constructor would otherwise stop
    // at the zero byte after the a. Line breaks and control bytes must come through unchanged, so
    // the encoding cannot lean on a separator. The replay of router 40 has no file set, which is
    // shown as a recording not read yet.
    const std::vector<Case> cases = {
        {.name = "NoRouters", .status = {.pid = 4242, .uptime = 310, .routers = {}}, .shown = "pid 4242, up 310 s\n"},
        {.name = "EveryKind",
         .status = {.pid = 7,
                    .uptime = 0,
                    .routers = {{1, {.state = "up"}},
                                {9, {.state = "rebooting", .left = 3}},
                                {31,
                                 {.kind = real,
                                  .state = "no session",
                                  .how = "refused",
                                  .reason = "router 31 (127.0.0.1:1): connection refused"}},
                                {32, {.kind = real, .state = "connected", .sessions = 2, .where = "[::1]:22"}},
                                {40, {.kind = lab::RouterKind::replay, .state = "replay", .answered = 5, .missed = 2}}}},
         .shown = "pid 7, up 0 s\nrouter 1: up\nrouter 9: rebooting (3 s left)\n"
                  "router 31: real, no session: router 31 (127.0.0.1:1): connection refused\n"
                  "router 32: real, 2 sessions to [::1]:22\n"
                  "router 40: replay of a recording not read yet, 5 answered, 2 missed\n"},
        {.name = "BytesOfAnyKind",
         .status = {.pid = 1,
                    .uptime = 2,
                    .routers = {{3, {.state = "down", .reason = std::string("a\0b\n\x1b[2J", 8)}}}},
         .shown = "pid 1, up 2 s\nrouter 3: down (" + std::string("a\0b\n\x1b[2J", 8) + ")\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = lab::encoded_status(c.status);
        // The count travels beside the bytes and decoding needs both, so the checks below spoil
        // one of them at a time.
        const std::uint32_t count = lab::status_texts(c.status);
        EXPECT_EQ(lab::decoded_status(bytes, count), c.status);
        EXPECT_EQ(lab::status_shown(c.status), c.shown);
        // One byte short must give nothing at all, not the routers read up to that point.
        EXPECT_EQ(lab::decoded_status(bytes.substr(0, bytes.size() - 1), count), std::nullopt);
        EXPECT_EQ(lab::decoded_status(bytes, count + 1), std::nullopt);
        // Asking for one text too few leaves bytes over, which is refused as well. The condition
        // skips this check for a status of two texts or fewer.
        if (count > 2) {
            EXPECT_EQ(lab::decoded_status(bytes, count - 1), std::nullopt);
        }
    }
    // A number that is none.
    const lab::ServiceStatus bad{.pid = 1, .uptime = 2, .routers = {{3, {.state = "up"}}}};
    std::string bytes = lab::encoded_status(bad);
    // Five bytes replace five, so the length of the message stays right and the x is what makes it
    // wrong. The length is passed because of the zero bytes. The literals are split before the
    // digit, since "\0" followed directly by 1 would be read as one octal escape.
    bytes.replace(bytes.find("\x01\0\0\0" "1"), 5, std::string("\x01\0\0\0" "x", 5));
    EXPECT_EQ(lab::decoded_status(bytes, lab::status_texts(bad)), std::nullopt);
}

#pragma GCC diagnostic pop

TEST(LabSources, TheClientsIncludeOnlyTheWire) {
    const Sources sources = read_sources(std::filesystem::path(ZV_TESTS_DIR) / "../lab");
    for (const auto& [file, linked] : sources.includes) {
        // Files outside client/ are not bound by this rule. A client file may include others of
        // client/ itself and those of wire/.
        if (file.rfind("client/", 0) != 0) continue;
        for (const std::string& other : linked)
            EXPECT_TRUE(other.rfind("client/", 0) == 0 || other.rfind("wire/", 0) == 0)
                << file << " includes " << other;
    }
}

// What the lab's programs say to one another is spelt in wire/, beside
// the other protocols: none reaches into the folder of a router's init.
TEST(LabSources, TheProtocolsLiveInTheWire) {
    const Sources sources = read_sources(std::filesystem::path(ZV_TESTS_DIR) / "../lab");
    for (const auto& [file, linked] : sources.includes) {
        // Files in router/ may include one another; the rule is for those outside it.
        if (file.rfind("router/", 0) == 0) continue;
        for (const std::string& other : linked)
            EXPECT_NE(other.rfind("router/", 0), 0u) << file << " includes " << other;
    }
}

TEST(LabSources, NoModuleDependsOnItselfThroughOthers) {
    const Sources sources = read_sources(std::filesystem::path(ZV_TESTS_DIR) / "../lab");
    std::map<std::string, std::set<std::string>> graph;
    // Links are joined by module, and a link from a module to itself is left out: without that, a
    // source including its own header would count as a loop.
    for (const auto& [file, linked] : sources.includes)
        for (const std::string& other : linked)
            if (module_of(other) != module_of(file)) graph[module_of(file)].insert(module_of(other));
    // With no links at all the search below would pass without having looked at anything, as it
    // would if the sources were not found.
    ASSERT_FALSE(graph.empty());
    // Depth first; a module met again on the path is a loop.
    std::map<std::string, int> state;  // 1: on the path, 2: done
    std::vector<std::string> path;
    std::string loop;
    // A std::function, because the lambda has to call itself by name. It marks the module as on
    // the path, follows its links, and marks it done on the way back. With a to b, b to c and c to
    // b, the path is a, b, c when b is met again, and loop becomes "b -> c -> b".
    std::function<void(const std::string&)> visit = [&](const std::string& module) {
        state[module] = 1;
        path.push_back(module);
        // Asking graph for a module without links adds an empty entry. That is allowed while the
        // loop at the end walks the same map, since inserting into a std::map leaves its iterators
        // valid.
        for (const std::string& next : graph[module]) {
            // The first loop found ends the search, so its text is not mixed with a second one.
            if (!loop.empty()) break;
            if (state[next] == 1) {
                // Starting at the first meeting with next leaves out the modules that merely led
                // to the loop.
                for (auto at = std::find(path.begin(), path.end(), next); at != path.end(); ++at) loop += *at + " -> ";
                loop += next;
            } else if (state[next] == 0) {
                visit(next);
            }
        }
        path.pop_back();
        state[module] = 2;
    };
    // One start may not reach every module, so each one still unvisited gets its turn.
    for (const auto& [module, unused] : graph)
        if (state[module] == 0 && loop.empty()) visit(module);
    // Comparing with the empty string makes a failure print the modules of the loop in order.
    EXPECT_EQ(loop, "");
}

}  // namespace
}  // namespace zvtest

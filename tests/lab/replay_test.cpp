// Recorded routers: what zvlab record writes, and a router added with
// --replay answering from it as the router did, through the tools.
#include <algorithm>
#include <cstdlib>
#include <regex>
#include <thread>
#include <vector>

#include "on_terminal.hpp"
#include "recording.hpp"
#include "ssh_server.hpp"

namespace zvtest {
namespace {

// Tests what a recording holds and how a router answers from it. RecordingFormat writes a
// recording through the library and parses it back. The Replayed tests write one by hand, this
// head followed by lines from answer_line, and add router 7 on top of it with replay(). The
// Replaying tests record a real run of tools: run_all runs the steps while recording is on, router
// and recording change places, and run_all runs them again for expect_alike to compare. The steps
// must keep their order, since a repeated request gets its answers in the order they were
// recorded.
constexpr char kHead[] =
    R"({"zvlab_recording":1,"router":7,"kind":"ssh","settings":{"address":"127.0.0.1","port":"22","user":"admin",)"
    R"("protocol":"ssh"},"records":[]})"
    "\n";

// Command and answer are pasted in without escaping, so a caller passes text that is already valid
// inside a JSON string. answer_line("b", 3, "bee") gives
// {"request":"remote_process","text":"b","result":3,"answer":"bee"} and a newline.
std::string answer_line(const std::string& command, int result, const std::string& answer) {
    return R"({"request":"remote_process","text":")" + command + R"(","result":)" + std::to_string(result) +
           R"(,"answer":")" + answer + "\"}\n";
}

// Every request and head a recording holds comes back as it was written,
// any bytes of it, and none of it is a password.
TEST(RecordingFormat, RoundTrip) {
    // The length is passed because the second byte is zero: built from the pointer alone, the
    // string would end after one byte. The first byte is not valid UTF-8, so this text cannot go
    // into JSON as it stands.
    const std::string binary("\xff\x00\x1b[2J\xc3", 6);
    lab::RecordedRouter head;
    head.router = 40;
    head.kind = lab::RouterKind::ssh;
    // The password is a word that appears in no other field, so finding it in the text below would
    // mean that the password was written.
    head.settings = {.address = "router40.lab", .port = "22", .user = binary, .pass = "never", .protocol = "ssh"};
    // The missing entry sits between two that are set, so a reader that dropped it would move the
    // third one into its place.
    head.records = {{.kind = lab::RecordKind::sim, .router = 40, .key = 1, .entries = {"8944", std::nullopt, binary}},
                    {.kind = lab::RecordKind::product, .router = 40, .key = 0, .entries = {"ZR-1"}}};
    // An empty text and no text are different requests and must stay so. The secret change has no
    // text to write, and the last row is a miss.
    const std::vector<lab::Recorded> requests = {
        {.request = "remote_process", .text = "uname -n", .secret = false, .result = 0, .answer = "router40", .missed = false},
        {.request = "remote_process", .text = binary, .secret = false, .result = -1, .answer = binary, .missed = false},
        {.request = "remote_process", .text = "", .secret = false, .result = 255, .answer = "", .missed = false},
        {.request = "remote_reconnect", .text = std::nullopt, .secret = false, .result = 1, .answer = "no", .missed = false},
        {.request = "remote_change_pass", .text = std::nullopt, .secret = true, .result = 0, .answer = "", .missed = false},
        {.request = "zvlab reboot", .text = "5", .secret = false, .result = 0, .answer = "", .missed = false},
        {.request = "remote_process", .text = "gone", .secret = false, .result = 0, .answer = "", .missed = true},
    };
    // The head is the first line and the requests follow in order. The pieces are joined with
    // nothing between them, so each has to end its own line.
    std::string text = lab::recording_head(head);
    for (const lab::Recorded& request : requests) text += lab::recording_line(request);
    EXPECT_EQ(text.find("never"), std::string::npos) << text;
    const auto read = lab::parse_recording(text);
    // read is dereferenced from here on, so a failed parse must end the test, with its reason
    // shown.
    ASSERT_TRUE(read) << read.why();
    EXPECT_EQ(read->router.router, 40);
    EXPECT_EQ(read->router.kind, lab::RouterKind::ssh);
    // The password is the one setting expected to be lost: what is read back equals the settings
    // written with pass empty.
    lab::Settings without_password = head.settings;
    without_password.pass.clear();
    EXPECT_EQ(read->router.settings, without_password);
    // The sizes must agree before the loop uses the same index on both lists.
    ASSERT_EQ(read->router.records.size(), head.records.size());
    for (std::size_t i = 0; i < head.records.size(); ++i) {
        EXPECT_EQ(read->router.records[i].kind, head.records[i].kind);
        EXPECT_EQ(read->router.records[i].key, head.records[i].key);
        EXPECT_EQ(read->router.records[i].entries, head.records[i].entries);
    }
    EXPECT_EQ(read->requests, requests);
}

// A lab with a router 7 that answers from a recording the test wrote.
class Replayed : public LabTest {
protected:
    // Can be called more than once in a test: adding router 7 again replaces the one before.
    // ASSERT_EQ inside a helper leaves the helper and not the test, so the caller goes on after a
    // failed add.
    void replay(const std::string& lines, const std::vector<std::string>& options = {}) {
        // The path is kept in the fixture because messages, lists and exports name the recording
        // by it.
        file = dir.write("recording.jsonl", kHead + lines);
        std::vector<std::string> args = {"add", "7", "--replay", file};
        args.insert(args.end(), options.begin(), options.end());
        const Outcome added = lab(args);
        ASSERT_EQ(added.status, 0) << added.err;
    }
    std::string file;
};

TEST_F(Replayed, RepeatedRequestsGetTheirAnswersInOrderAndAMissIsSaid) {
    // The answers to "a" are not adjacent: "b" lies between the first and the second. They must
    // still be given as one sequence for "a", whatever was asked in between.
    const std::string recorded = answer_line("a", 0, "first") + answer_line("b", 3, "bee") +
                                 answer_line("a", 0, "second") + answer_line("a", 2, "third");
    const std::string miss = "router 7 has no recorded answer for: remote_process \"c\"";
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::vector<std::string> asked;
        std::vector<Answer> answers;
        int miss_status;  // zv_remote's, for a miss: a refusal's text on stdout, no answer's on stderr
    };
    // With three answers for "a", the fourth request gets "third" again by default and "first"
    // with --cycle. "b" has a single answer and repeats it. A miss is a positive refusal unless
    // --miss-fails turns it into -1, the result of a router that gave no answer.
    const Case cases[] = {
        {.name = "InOrderThenTheLastAgain",
         .options = {},
         .asked = {"a", "b", "a", "a", "a", "b", "c"},
         .answers = {{0, "first"}, {3, "bee"}, {0, "second"}, {2, "third"}, {2, "third"}, {3, "bee"},
                     {ZV_WIRE_REFUSED, miss}},
         .miss_status = 1},
        {.name = "InACycle",
         .options = {"--cycle"},
         .asked = {"a", "a", "a", "a", "a"},
         .answers = {{0, "first"}, {0, "second"}, {2, "third"}, {0, "first"}, {0, "second"}},
         .miss_status = 1},
        {.name = "AMissFails",
         .options = {"--miss-fails"},
         .asked = {"c", "b"},
         .answers = {{-1, miss}, {3, "bee"}},
         .miss_status = 120},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case adds the router anew, and its first "a" must get "first": the place reached in
        // the case before is not carried over.
        replay(recorded, c.options);
        for (std::size_t i = 0; i < c.asked.size(); ++i) {
            SCOPED_TRACE("request " + std::to_string(i) + ": " + c.asked[i]);
            const Answer got = request(7, remote_process, c.asked[i].c_str());
            EXPECT_EQ(got.result, c.answers[i].result);
            EXPECT_EQ(got.text, c.answers[i].text);
        }
        // The same miss as a user sees it: status 1 with the text on standard output for a
        // refusal, 120 with it on standard error for no answer. The expected status therefore also
        // chooses which stream is compared below.
        const Outcome got = tool("zv_remote", {"7", "c"});
        EXPECT_EQ(got.status, c.miss_status);
        EXPECT_EQ(c.miss_status == 1 ? got.out : got.err, miss + "\n");
    }
}

TEST_F(Replayed, ShowListsTheRequestsAndTheMissesSoFar) {
    replay(answer_line("a", 0, "1") + answer_line("a", 0, "2") + answer_line("b\\u001b[2J", 0, "3"));
    // Asked twice on purpose: the listing below must count the two as one miss with a 2 before it.
    ASSERT_EQ(request(7, remote_process, "nothing recorded").result, ZV_WIRE_REFUSED);
    ASSERT_EQ(request(7, remote_process, "nothing recorded").result, ZV_WIRE_REFUSED);
    const Outcome got = lab({"replay", "show", file});
    EXPECT_EQ(got.status, 0) << got.err;
    // Equal requests share a line with their number, so three requests give two lines, 2 and 1.
    EXPECT_EQ(got.out, "recording of router 7 (ssh), 3 requests, 0 records\n"
                       "  2 remote_process \"a\"\n"
                       "  1 remote_process \"b\\x1b[2J\"\n"
                       "router 7 replays it; its misses so far:\n"
                       "2 remote_process \"nothing recorded\"\n");
    // The password is unset because the head has none and replay() passed none.
    const Outcome listed = lab({"list"});
    EXPECT_NE(listed.out.find("router 7: address 127.0.0.1, port 22, user admin, password unset, protocol ssh, "
                              "replay of " + file + "\n"),
              std::string::npos)
        << listed.out;
}

TEST_F(Replayed, ListOnATerminalSaysWhatItAnsweredAndMissed) {
    replay(answer_line("a", 0, "1"));
    ASSERT_EQ(request(7, remote_process, "a").result, 0);
    ASSERT_EQ(request(7, remote_process, "b").result, ZV_WIRE_REFUSED);
    // Width and colour are set because the table's layout would otherwise depend on the terminal.
    const Outcome got = zvlab_on_terminal(dir.path(), {"list"}, {.columns = 100, .no_colour = true});
    EXPECT_EQ(got.status, 0) << got.err;
    // The process id and the uptime differ from run to run, so they are replaced before the
    // comparison. The counts come from the two requests above: "a" was answered and "b" missed.
    EXPECT_EQ(std::regex_replace(got.out, std::regex("pid \\d+, up \\d+ s"), "pid P, up U s"),
              "ID  KIND    ADDRESS    STATE                         PRODUCT\n"
              "7   replay  127.0.0.1  replay: 1 answered, 1 missed  -\n"
              "lab service: pid P, up U s\n"
              "router 7 replays " + file + "\n");
}

TEST_F(Replayed, ATopologyKeepsItWithItsRecording) {
    replay(answer_line("a", 0, "1") + answer_line("a", 0, "2"), {"--cycle"});
    const Outcome exported = lab({"topology", "export"});
    ASSERT_EQ(exported.status, 0) << exported.err;
    // The topology holds the path of the recording and not its lines, so the file must still be
    // there when the topology is applied. --cycle was given above so that one option differs from
    // the false of the other.
    EXPECT_NE(exported.out.find(R"({
      "id": 7,
      "replay": {
        "file": ")" + file + R"(",
        "cycle": true,
        "miss_fails": false
      }
    })"),
              std::string::npos)
        << exported.out;
    const std::string topology = dir.write("topology.json", exported.out);
    ASSERT_EQ(lab({"remove", "7"}).status, 0);
    const Outcome applied = lab({"topology", "apply", topology});
    EXPECT_EQ(applied.status, 0) << applied.err;
    EXPECT_EQ(applied.out, "router 7 replays " + file + "\n");
    // The third request gets "1" again, which shows that cycle survived export and apply; without
    // it the last answer, "2", would be repeated.
    for (const char* answer : {"1", "2", "1"}) EXPECT_EQ(request(7, remote_process, "a").text, answer);
    // Applying the same topology again finds nothing to change and says nothing.
    const Outcome again = lab({"topology", "apply", topology});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "");
    // A lab whose router 7 is another is told so, and keeps it.
    ASSERT_EQ(lab({"add", "7"}).status, 0);
    // The plain add before this made router 7 a simulated one. Without --replace the difference is
    // reported and the command ends 2.
    const Outcome differs = lab({"topology", "apply", topology});
    EXPECT_EQ(differs.status, 2);
    EXPECT_EQ(differs.err, "zvlab: router 7 replays " + file + " in the document, is simulated in the lab\n"
                           "zvlab: the lab differs from " + topology + ": nothing changed (--replace takes the document's)\n");
}

TEST_F(Replayed, AnExportKeepsItAndListSaysWhatItAnswersFrom) {
    replay(answer_line("a", 0, "1"), {"--miss-fails"});
    // The options are the reverse of the topology test's, so between them the two tests see both
    // options true and false. The indentation is part of the text searched for.
    const std::string replayed = R"({
        "file": ")" + file + R"(",
        "cycle": false,
        "miss_fails": true
      })";
    const Outcome listed = lab({"list", "--json"});
    EXPECT_NE(listed.out.find(R"("kind": "replay",)"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find(R"("replay": )" + replayed), std::string::npos) << listed.out;
    const Outcome exported = lab({"export"});
    ASSERT_EQ(exported.status, 0) << exported.err;
    ASSERT_EQ(lab({"remove", "7"}).status, 0);
    // The export goes in as standard input. The router was removed first, so what follows can come
    // from the import alone.
    const Outcome imported = lab({"import"}, exported.out);
    EXPECT_EQ(imported.status, 0) << imported.err;
    // A second export equal to the first shows that nothing the export writes was lost on the way.
    EXPECT_EQ(lab({"export"}).out, exported.out);
    EXPECT_EQ(request(7, remote_process, "a").text, "1");
    // A result of -1 for a miss, and not ZV_WIRE_REFUSED, shows that miss_fails came back as
    // behaviour and not just as text.
    EXPECT_EQ(request(7, remote_process, "b").result, -1);
}

TEST_F(Replayed, AFileThatIsNoRecordingIsRefusedWithItsLineAndTheRouterKept) {
    // A simulated router stands in the way of the refused adds; the last check runs a command on
    // it to see that it was kept.
    ASSERT_EQ(lab({"add", "7"}).status, 0);
    struct Case {
        const char* name;
        std::string text;
        std::string why;
    };
    const Case cases[] = {
        {.name = "Empty", .text = "", .why = "it is empty: a recording starts with its head line"},
        {.name = "NoHead", .text = answer_line("a", 0, "1"), .why = "line 1: it is not the head of a recording of "
                                                                    "this format (\"zvlab_recording\": 1)"},
        {.name = "NotJson", .text = std::string(kHead) + "{\"request\":\n", .why = "line 2: "},
        {.name = "AProductOfNoText",
         .text = R"({"zvlab_recording":1,"router":7,"kind":"ssh","settings":{},)"
                 R"("records":[{"kind":"product","key":0,"entries":[null]}]})",
         .why = "line 1: a product record holds one text"},
        {.name = "ASimRecordTooLong",
         .text = R"({"zvlab_recording":1,"router":7,"kind":"ssh","settings":{},)"
                 R"("records":[{"kind":"sim","key":1,"entries":["1","2","3","4","5","6","7"]}]})",
         .why = "line 1: a sim record holds at most 6 entries"},
        {.name = "BadBytes",
         .text = std::string(kHead) + R"({"request":"remote_process","result":0,"answer":{"base64":"!!"}})" "\n",
         .why = "line 2: answer is neither a string nor {\"base64\": ...}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.write("bad.jsonl", c.text);
        const Outcome got = lab({"add", "7", "--replay", path});
        EXPECT_EQ(got.status, 2);
        // Only the start of the message is compared, so that a row may give its reason in part.
        EXPECT_EQ(got.err.rfind("zvlab: the recording " + path + ", " + c.why, 0), 0u) << got.err;
    }
    EXPECT_EQ(request(7, remote_process, "echo still").text, "still");
}

TEST_F(Replayed, AHundredRequestsAtOnceEachGetTheirOwnAnswer) {
    constexpr int kRequests = 100;
    std::string lines;
    // Result and text both follow from i, so an answer that went to the wrong request shows: "echo
    // 8" must get 1, for 8 % 7, and "answer 8".
    for (int i = 0; i < kRequests; ++i) lines += answer_line("echo " + std::to_string(i), i % 7, "answer " + std::to_string(i));
    replay(lines);
    // Made at full size before the threads start, so that each can write its own element without a
    // lock. They are read after the joins.
    std::vector<Answer> got(kRequests);
    std::vector<std::thread> threads;
    for (int i = 0; i < kRequests; ++i)
        threads.emplace_back([&got, i] { got[i] = request(7, remote_process, ("echo " + std::to_string(i)).c_str()); });
    for (std::thread& thread : threads) thread.join();
    for (int i = 0; i < kRequests; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].result, i % 7);
        EXPECT_EQ(got[i].text, "answer " + std::to_string(i));
    }
}

TEST_F(Replayed, RecordingAReplayedRouterKeepsItsMissesAlone) {
    replay(answer_line("a", 0, "1"));
    const std::string misses = dir.path() + "/misses.jsonl";
    // The router is already a replay when its recording starts; what is written goes to a second
    // file, beside the one it answers from.
    ASSERT_EQ(lab({"record", "start", "7", "--to", misses}).status, 0);
    EXPECT_EQ(request(7, remote_process, "a").text, "1");
    EXPECT_EQ(request(7, remote_process, "not there").result, ZV_WIRE_REFUSED);
    ASSERT_EQ(lab({"record", "stop", "7"}).status, 0);
    const std::string text = read_file(misses);
    // The text after the first newline is the recording without its head. Equality with this one
    // line also shows that the answered "a" was not written. A miss carries no result or answer.
    EXPECT_EQ(text.substr(text.find('\n') + 1), R"({"request":"remote_process","text":"not there","missed":true})" "\n");
    const Outcome again = lab({"record", "stop", "7"});
    EXPECT_EQ(again.status, 2);
    EXPECT_EQ(again.err, "zvlab: router 7 is not being recorded\n");
}

// A script's tools and zvlab's commands, run against a router while it is
// recorded and again against the router replayed from that recording.
struct Step {
    std::string program;  // a tool, or zvlab
    std::vector<std::string> args;
    // It prints the seconds it waited, counted on the clock's whole
    // seconds: a wait of the same tries may cross a second once and not
    // the other time.
    bool seconds = false;
};

// The fixture is a parameter so that the same helpers serve a simulated router and a real one.
// Because the base depends on the parameter, its members are reached through this->; the plain
// names would not be looked up there.
template <typename Lab>
class Replaying : public Lab {
protected:
    // Runs the steps one after another, since later ones read what earlier ones changed. Outcome i
    // belongs to step i, which expect_alike relies on.
    std::vector<Outcome> run_all(const std::vector<Step>& steps) {
        std::vector<Outcome> got;
        for (const Step& step : steps)
            got.push_back(step.program == "zvlab" ? this->lab(step.args) : this->tool(step.program, step.args));
        return got;
    }
    static void expect_alike(const std::vector<Step>& steps, const std::vector<Outcome>& recorded,
                             const std::vector<Outcome>& replayed) {
        for (std::size_t i = 0; i < steps.size(); ++i) {
            // The trace shows the whole command line, because the same program occurs in several
            // steps.
            std::string line = steps[i].program;
            for (const std::string& arg : steps[i].args) line += " " + arg;
            SCOPED_TRACE(line);
            EXPECT_EQ(replayed[i].status, recorded[i].status);
            if (steps[i].seconds) {
                const std::regex seconds("[0-9]+\n");
                EXPECT_TRUE(std::regex_match(recorded[i].out, seconds)) << recorded[i].out;
                EXPECT_TRUE(std::regex_match(replayed[i].out, seconds)) << replayed[i].out;
                // One second of difference is allowed either way: 1 recorded and 2 replayed pass,
                // 1 and 3 do not. Status and standard error still have to be equal.
                EXPECT_LE(std::abs(std::stoi(replayed[i].out) - std::stoi(recorded[i].out)), 1);
            } else {
                EXPECT_EQ(replayed[i].out, recorded[i].out);
            }
            EXPECT_EQ(replayed[i].err, recorded[i].err);
        }
    }
};
using Recorded = Replaying<LabTest>;
using RecordedRealRouter = Replaying<RealRouter>;

TEST_F(Recorded, ASimulatedRouterReplaysAsItAnsweredWithNoPasswordWritten) {
    ASSERT_EQ(lab({"add", "7", "--password-stdin"}, "first-secret\n").status, 0);
    ASSERT_EQ(lab({"sim", "7", "1", "8949", "op"}).status, 0);
    // The same zv_paraminfo runs before and after the change, so the replay must give its two
    // answers in that order. Reading the password back must print "second-secret", which is not in
    // the recording: the replay can have it from the change step alone.
    const std::vector<Step> steps = {
        {"zv_remote", {"7", "cat /etc/hostname; echo err >&2; exit 4"}},
        {"zv_paraminfo", {"-f", "lan", "-p", "ip", "7"}},
        {"zv_paramchange", {"-f", "lan", "-p", "ip", "7", "10.1.2.3"}},
        {"zv_paraminfo", {"-f", "lan", "-p", "ip", "7"}},
        {"zv_remotechange", {"-s", "second-secret", "-p", "2022", "7"}},
        {"zv_remoteinfo", {"-s", "7"}},
        {"zv_remoteinfo", {"-p", "7"}},
        {"zv_sim", {"-i", "7"}},
        {"zv_status", {"7", "ppp"}},
    };
    const std::string file = dir.path() + "/seven.jsonl";
    // Recording starts after the router was set up, and the steps are what runs between start and
    // stop.
    ASSERT_EQ(lab({"record", "start", "7", "--to", file}).status, 0);
    const std::vector<Outcome> recorded = run_all(steps);
    ASSERT_EQ(lab({"record", "stop", "7"}).status, 0);
    const std::string text = read_file(file);
    EXPECT_EQ(text.find("first-secret"), std::string::npos) << text;
    EXPECT_EQ(text.find("second-secret"), std::string::npos) << text;
    // The change of password is recorded as having happened, with its result and a secret mark in
    // place of the text.
    EXPECT_NE(text.find(R"({"request":"remote_change_pass","secret":true,"result":0,"answer":""})"), std::string::npos)
        << text;

    // Replaces the simulated router 7. The password is given again because the recording does not
    // hold it.
    const Outcome added = lab({"add", "7", "--replay", file, "--password-stdin"}, "first-secret\n");
    ASSERT_EQ(added.status, 0) << added.err;
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/routers/7")) << "a replayed router has no root";
    expect_alike(steps, recorded, run_all(steps));
}

TEST_F(RecordedRealRouter, EveryToolAndCommandReplaysByteForByteWithoutTheRouter) {
    // Each stream is a temporary that is closed at the end of its statement, so the contents are
    // in the files before a tool reads them.
    std::ofstream(server->file("/var/status/ppp")) << "State: up\nIP: 10.9.8.7\n";
    std::ofstream(server->file("/var/log/messages")) << "Jan 1 dhcp: lease\nJan 1 kernel: up\n";
    std::ofstream(server->file("/etc/settings.lan")) << "LAN_IP=10.0.0.1\n";
    // The SIM, interface and product are given to the lab by zvlab and not read from the router,
    // so the replay has to get them from the recording's own records.
    ASSERT_EQ(lab({"sim", "40", "1", "8949", "op"}).status, 0);
    ASSERT_EQ(lab({"interface", "40", "1", "eth0", "192.168.1.1", "lan"}).status, 0);
    ASSERT_EQ(lab({"product", "40", "ZR-1"}).status, 0);
    const std::string config = home.write("lan.conf", "IP=10.0.0.1\n"), firmware = home.write("fw.bin", "FW");
    // The steps after each password change run with the login just set, first changed-pw and then
    // kPassword again, and the replay must repeat whatever they gave. "echo back" is asked once
    // more after disconnect. The two steps marked true print seconds. The zvlab steps have to end
    // alike for a replayed router and a real one.
    const std::vector<Step> steps = {
        {"zv_remote", {"40", "echo out; echo err >&2; exit 5"}},
        {"zv_status", {"40", "ppp", "IP"}},
        {"zv_slog", {"-p", "dhcp", "40"}},
        {"zv_rlog", {"40"}},
        {"zv_klog", {"40"}},
        {"zv_paramchange", {"-f", "lan", "-p", "ip", "40", "192.168.9.1"}},
        {"zv_paraminfo", {"-f", "lan", "-p", "ip", "40"}},
        {"zv_tcpdump", {"-t", "1", "-i", "eth0", "40", "icmp"}},
        {"zv_pingb", {"-c", "2", "40", "127.0.0.1"}},
        {"zv_port", {"40"}},
        {"zv_sim", {"-i", "40"}},
        {"zv_interface", {"-t", "1", "40"}},
        {"zv_checkproduct", {"40"}},
        {"zv_remoteinfo", {"-s", "40"}},
        {"zv_routerready", {"-t", "2", "40"}, true},
        {"zv_mobileready", {"-t", "1", "40"}, true},
        {"zv_updateconf", {"-f", config, "-t", "lan", "40"}},
        {"zv_updatefw", {"-r", "1.0", "-f", firmware, "40"}},
        {"zv_remotechange", {"-s", "changed-pw", "40"}},
        {"zv_remote", {"40", "echo refused"}},
        {"zv_remotechange", {"-s", kPassword, "40"}},
        {"zv_remote", {"40", "echo back"}},
        {"zvlab", {"accept-key", "40"}},
        {"zvlab", {"disconnect", "40"}},
        {"zvlab", {"start", "40"}},
        {"zvlab", {"reboot", "40"}},
        {"zvlab", {"web", "start", "40"}},
        {"zv_remote", {"40", "echo back"}},
    };
    const std::string file = home.path() + "/forty.jsonl";
    ASSERT_EQ(lab({"record", "start", "40", "--to", file}).status, 0);
    const std::vector<Outcome> recorded = run_all(steps);
    ASSERT_EQ(lab({"record", "stop", "40"}).status, 0);
    const std::string text = read_file(file);
    // Both passwords were in use while the recording ran: kPassword as the login and changed-pw as
    // the argument of a step.
    EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
    EXPECT_EQ(text.find("changed-pw"), std::string::npos) << text;

    // The router is gone: the recording stands for it.
    server->stop();
    // The password must be supplied here, since zv_remoteinfo -s prints it in a step that comes
    // before the first change.
    const Outcome added = lab({"add", "40", "--replay", file, "--password-stdin"}, std::string(kPassword) + "\n");
    ASSERT_EQ(added.status, 0) << added.err;
    // The server has been stopped, so the answers cannot come from it. Outputs must be equal byte
    // for byte, except for the seconds of the two waiting tools.
    expect_alike(steps, recorded, run_all(steps));
}

}  // namespace
}  // namespace zvtest

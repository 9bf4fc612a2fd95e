// `zvlab list` as a person at a terminal sees it: a table of every router
// and its state, fitted to the terminal and safe whatever the records
// hold; and as scripts read it from a pipe, unchanged.
#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "lab_fixture.hpp"
#include "on_terminal.hpp"

namespace zvtest {
namespace {

// Far beyond what a list takes on a loaded host.
constexpr std::chrono::seconds kPatience{60};

// What the service says changes from run to run: its pid, how long it has
// run, the seconds a reboot has left.
std::string settled(const std::string& text) {
    std::string out = std::regex_replace(text, std::regex("pid \\d+, up \\d+ s"), "pid P, up U s");
    out = std::regex_replace(out, std::regex("\"(pid|uptime_seconds)\": \\d+"), "\"$1\": N");
    return std::regex_replace(out, std::regex("\\d{3} s left"), "NNN s left");
}

class ListOnATerminal : public LabTest {
protected:
    // A lab with a router in each state: 12 down (it could not start), 7
    // up, 8 stopped, 9 rebooting, 40 a real router whose server refused it.
    void add_every_state() {
        for (const char* id : {"12", "9", "8", "7"}) ASSERT_EQ(lab({"add", id}).status, 0);
        std::filesystem::remove_all(dir.path() + "/routers/12/var");  // it cannot start without it
        ASSERT_EQ(lab({"add", "40", "--real", "--address", "127.0.0.1", "--port", "1", "--password-stdin"}, "pw\n")
                      .status,
                  0);
        ASSERT_EQ(lab({"product", "7", "XR-500"}).status, 0);
        ASSERT_EQ(lab({"product", "40", "XR-900 field unit"}).status, 0);
        ASSERT_EQ(lab({"sim", "7", "1", "8944", "\\N", "x"}).status, 0);
        for (const char* id : {"7", "8", "9"}) ASSERT_EQ(request(std::atoi(id), remote_process, "true").result, 0);
        ASSERT_EQ(lab({"stop", "8"}).status, 0);
        ASSERT_EQ(lab({"reboot", "9", "--down", "950"}).status, 0);
        ASSERT_NE(tool("zv_remote", {"40", "true"}).status, 0);
        // The refusal is answered a moment before the router's state says it.
        for (const auto deadline = std::chrono::steady_clock::now() + kPatience;
             lab({"service", "status"}).out.find("router 40: real, no session: ") == std::string::npos;) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the refusal never showed in the state";
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    Outcome on_terminal(const std::vector<std::string>& args, unsigned short columns, const std::string& term = "xterm",
                        bool no_colour = true) {
        return zvlab_on_terminal(dir.path(), args, {.columns = columns, .term = term, .no_colour = no_colour});
    }
};

TEST_F(ListOnATerminal, EveryRouterInItsState) {
    add_every_state();
    const Outcome got = on_terminal({"list"}, 200);
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(settled(got.out),
              "ID  KIND       ADDRESS      STATE                                                    PRODUCT\n"
              "7   simulated  127.42.0.7   up                                                       XR-500\n"
              "8   simulated  127.42.0.8   stopped                                                  -\n"
              "9   simulated  127.42.0.9   rebooting: NNN s left                                    -\n"
              "12  simulated  127.42.0.12  down: starts with its next request                       -\n"
              "40  real       127.0.0.1    no session: router 40 (127.0.0.1:1): connection refused  XR-900 field unit\n"
              "lab service: pid P, up U s\n"
              "\n"
              "sim 7 1: \"8944\" \\N \"x\" \\N \\N \\N\n");
}

// With no service, nothing runs: every router is down, or has no
// session, and says why; listing starts none.
TEST_F(ListOnATerminal, NoServiceRunning) {
    for (const char* id : {"300", "7"}) ASSERT_EQ(lab({"add", id}).status, 0);
    ASSERT_EQ(lab({"add", "40", "--real", "--address", "127.0.0.1", "--port", "1", "--password-stdin"}, "pw\n").status,
              0);
    const Outcome got = on_terminal({"list"}, 80);
    EXPECT_EQ(got.out,
              "ID   KIND       ADDRESS      STATE                            PRODUCT\n"
              "7    simulated  127.42.0.7   down: no lab service runs        -\n"
              "40   real       127.0.0.1    no session: no lab service runs  -\n"
              "300  simulated  127.42.1.44  down: no lab service runs        -\n"
              "lab service: not running\n");
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(lab({"service", "status"}).status, 3) << "listing started the service";
}

// A narrow terminal: the state and the product are cut first, the address
// after them, each cut marked; every line fits.
TEST_F(ListOnATerminal, NarrowTerminal) {
    add_every_state();
    struct Case {
        unsigned short columns;
        std::string out;
    };
    for (const Case& c : {Case{.columns = 60,
                               .out = "ID  KIND       ADDRESS      STATE            PRODUCT\n"
                                      "7   simulated  127.42.0.7   up               XR-500\n"
                                      "8   simulated  127.42.0.8   stopped          -\n"
                                      "9   simulated  127.42.0.9   rebooting: 9...  -\n"
                                      "12  simulated  127.42.0.12  down: starts...  -\n"
                                      "40  real       127.0.0.1    no session: ...  XR-900 field...\n"},
                          Case{.columns = 40,
                               .out = "ID  KIND       ADDRESS    STATE  PRODUCT\n"
                                      "7   simulated  127.42...  up     XR-500\n"
                                      "8   simulated  127.42...  st...  -\n"
                                      "9   simulated  127.42...  re...  -\n"
                                      "12  simulated  127.42...  do...  -\n"
                                      "40  real       127.0.0.1  no...  XR-9...\n"}}) {
        SCOPED_TRACE(std::to_string(c.columns) + " columns");
        const Outcome got = on_terminal({"list"}, c.columns);
        EXPECT_EQ(got.status, 0);
        const std::string table = settled(got.out).substr(0, got.out.find("lab service"));
        EXPECT_EQ(table, c.out);
        std::istringstream lines(got.out);
        for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), c.columns) << line;
    }
}

// Whatever the records hold, nothing but the table's own colours reaches
// the terminal: control characters, bytes that are not UTF-8 and the
// characters that reorder text are shown escaped.
TEST_F(ListOnATerminal, HostileRecordsShownEscaped) {
    for (const char* id : {"7", "8"}) ASSERT_EQ(lab({"add", id}).status, 0);
    ASSERT_EQ(lab({"product", "8", "caf\xc3\xa9 \xe4\xb8\xad\xe6\x96\x87"}).status, 0);
    const std::string hostile = "XR\x1b]0;owned\x07\x1b[2J\r\xe2\x80\xae\xff\xc2\x9b\\";
    const std::string escaped = "XR\\x1b]0;owned\\x07\\x1b[2J\\x0d\\xe2\\x80\\xae\\xff\\xc2\\x9b\\\\";
    ASSERT_EQ(lab({"product", "7", hostile}).status, 0);
    ASSERT_EQ(lab({"interface", "7", "1", "eth0", "10.1.2.3", "lan", "x\x1b[8m"}).status, 0);
    ASSERT_EQ(request(7, remote_process, "true").result, 0);
    const Outcome got = on_terminal({"list"}, 200, "xterm-256color", false);
    EXPECT_EQ(got.status, 0);
    const std::string plain = std::regex_replace(got.out, std::regex("\x1b\\[[0-9;]*m"), "");
    for (const unsigned char byte : plain) {
        EXPECT_TRUE(byte == '\n' || (byte >= 0x20 && byte != 0x7f)) << int(byte) << " in\n" << plain;
        if (HasFailure()) break;
    }
    for (const char* raw : {"\xe2\x80\xae", "\xff", "\xc2\x9b"}) EXPECT_EQ(plain.find(raw), std::string::npos) << plain;
    EXPECT_NE(plain.find("  caf\xc3\xa9 \xe4\xb8\xad\xe6\x96\x87\n"), std::string::npos) << "UTF-8 is shown as it is";
    EXPECT_NE(plain.find("  " + escaped + "\n"), std::string::npos) << plain;
    EXPECT_NE(plain.find("interface 7 1: \"eth0\" \"10.1.2.3\" \"lan\" \"x\\x1b[8m\""), std::string::npos) << plain;
    // The colours: the header bold, a router that is up green.
    EXPECT_EQ(got.out.rfind("\x1b[1mID\x1b[0m  \x1b[1mKIND\x1b[0m", 0), 0u) << got.out;
    EXPECT_NE(got.out.find("  \x1b[32mup\x1b[0m  "), std::string::npos) << got.out;
    // A pipe is given what the store holds, as scripts always had it.
    EXPECT_NE(lab({"list"}).out.find("product 7: \"" + hostile + "\"\n"), std::string::npos);
}

// Colours tell the states apart at a glance, where colours are welcome.
TEST_F(ListOnATerminal, ColourOnlyWhereWelcome) {
    add_every_state();
    const std::string coloured = on_terminal({"list"}, 200, "xterm", false).out;
    for (const char* state : {"\x1b[32mup\x1b[0m  ", "  stopped  ", "\x1b[33mrebooting: ",
                              "\x1b[31mdown: starts with its next request\x1b[0m",
                              "\x1b[31mno session: router 40 (127.0.0.1:1): connection refused\x1b[0m  XR-900"})
        EXPECT_NE(coloured.find(state), std::string::npos) << state << " in\n" << coloured;
    struct Case {
        std::string term;
        bool no_colour;
    };
    for (const Case& c : {Case{.term = "xterm", .no_colour = true}, Case{.term = "dumb", .no_colour = false},
                          Case{.term = "", .no_colour = false}}) {
        SCOPED_TRACE("TERM=" + c.term + (c.no_colour ? " NO_COLOR=1" : ""));
        const std::string plain = on_terminal({"list"}, 200, c.term, c.no_colour).out;
        EXPECT_EQ(settled(plain), settled(std::regex_replace(coloured, std::regex("\x1b\\[[0-9;]*m"), "")));
    }
}

// For scripts a terminal changes nothing: --json and --ids print the same
// bytes on one as through a pipe, and the list through a pipe is the
// text it always was.
TEST_F(ListOnATerminal, ScriptsSeeNoTable) {
    add_every_state();
    ASSERT_EQ(lab({"product", "8", "XR\x1b[2J"}).status, 0);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"list", "--json"}, {"list", "--ids"}}) {
        SCOPED_TRACE(args.back());
        const Outcome piped = lab(args);
        ASSERT_EQ(piped.status, 0);
        EXPECT_EQ(settled(on_terminal(args, 40, "xterm", false).out), settled(piped.out));
    }
    const Outcome piped = lab({"list"});
    EXPECT_EQ(piped.err, "");
    EXPECT_EQ(piped.status, 0);
    const std::string& d = dir.path();
    EXPECT_EQ(settled(piped.out),
              "router 7: address 127.42.0.7, port 22, user admin, password set, protocol sim, simulated, root " + d +
                  "/routers/7\n"
                  "router 8: address 127.42.0.8, port 22, user admin, password set, protocol sim, simulated, root " +
                  d +
                  "/routers/8\n"
                  "router 9: address 127.42.0.9, port 22, user admin, password set, protocol sim, simulated, root " +
                  d +
                  "/routers/9\n"
                  "router 12: address 127.42.0.12, port 22, user admin, password set, protocol sim, simulated, root " +
                  d +
                  "/routers/12\n"
                  "router 40: address 127.0.0.1, port 1, user admin, password set, protocol ssh, real (over SSH)\n"
                  "product 7: \"XR-500\"\n"
                  "sim 7 1: \"8944\" \\N \"x\" \\N \\N \\N\n"
                  "product 8: \"XR\x1b[2J\"\n"
                  "product 40: \"XR-900 field unit\"\n"
                  "lab service pid P, up U s\n"
                  "router 7: up\n"
                  "router 8: stopped\n"
                  "router 9: rebooting (NNN s left)\n"
                  "router 12: down (starts with its next request)\n"
                  "router 40: real, no session: router 40 (127.0.0.1:1): connection refused\n");
}

}  // namespace
}  // namespace zvtest

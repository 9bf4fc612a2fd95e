// What a router made reaches a person's terminal escaped, in every zvlab
// output that carries it; a pipe still gets its bytes whole, as scripts
// always had them. And capture's pcap never goes to a terminal.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

#include "lab_fixture.hpp"
#include "on_terminal.hpp"

namespace zvtest {
namespace {

constexpr char kHostile[] = "\x1b]0;owned\x07\x1b[2J";
constexpr char kEscaped[] = "\\x1b]0;owned\\x07\\x1b[2J";

// A real router's SSH server that answers every connection with a banner
// of its own making and then listens until the client gives up.
class BannerServer {
public:
    explicit BannerServer(std::string banner) : banner_(std::move(banner)) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(listener_, 8) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            return;
        port_ = ntohs(address.sin_port);
        serving_ = std::thread([this] { serve(); });
    }
    ~BannerServer() {
        shutdown(listener_, SHUT_RDWR);
        if (serving_.joinable()) serving_.join();
        close(listener_);
    }
    int port() const { return port_; }

private:
    void serve() {
        for (int client; (client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
            if (send(client, banner_.data(), banner_.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(banner_.size())) {
                // Until the client hangs up, or far beyond its connect timeout.
                char ignored[4096];
                pollfd readable{client, POLLIN, 0};
                while (poll(&readable, 1, 60000) == 1 && recv(client, ignored, sizeof ignored, 0) > 0) {
                }
            }
            close(client);
        }
    }

    std::string banner_;
    int listener_ = -1, port_ = 0;
    std::thread serving_;
};

class Escapes : public LabTest {
protected:
    // Router 7, up, with a settings file of its function lan.
    void SetUp() override {
        LabTest::SetUp();
        ASSERT_EQ(lab({"add", "7"}).status, 0);
        ASSERT_EQ(lab({"settings", "7", "lan", "A=1"}).status, 0);
        ASSERT_EQ(request(7, remote_process, "true").result, 0);
    }
    // Router 40, real, whose server's banner holds the hostile bytes, tried
    // once: until its state says why it has no session.
    void add_hostile_server() {
        ASSERT_NE(server.port(), 0);
        ASSERT_EQ(lab({"add", "40", "--real", "--address", "127.0.0.1", "--port", std::to_string(server.port()),
                       "--password-stdin"},
                      "pw\n")
                      .status,
                  0);
        ASSERT_NE(tool("zv_remote", {"40", "true"}).status, 0);
        // The refusal is answered a moment before the router's state says it.
        for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             lab({"service", "status"}).out.find("router 40: real, no session: ") == std::string::npos;) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the refusal never showed in the state";
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    // What libssh says of the banner, as the router's state carries it.
    std::string unusable(const std::string& banner) const {
        return "router 40 (127.0.0.1:" + std::to_string(server.port()) +
               ") unreachable: No version of SSH protocol usable (banner: SSH-1.5-" + banner + ")";
    }

    BannerServer server{std::string("SSH-1.5-") + kHostile + "\r\n"};
};

// What the service says changes from run to run: its pid, how long it has run.
std::string settled(const std::string& text) {
    return std::regex_replace(text, std::regex("pid \\d+, up \\d+ s"), "pid P, up U s");
}

TEST_F(Escapes, RouterMadeTextOnATerminalAndThroughAPipe) {
    // Each row adds to the lab of those before it.
    struct Row {
        const char* name;
        std::function<void()> make;
        std::vector<std::string> args;
        // What a terminal shows (standard output and error together, as a
        // person sees them) and what a pipe is given, with the status.
        std::function<std::string()> shown, piped;
        bool on_error = false;  // the text comes on standard error
        int status = 0;
    };
    const Row rows[] = {
        {.name = "settings functions",
         .make = [this] { dir.write("routers/7/etc/settings.x" + std::string(kHostile), ""); },
         .args = {"settings", "7"},
         .shown = [] { return "lan\nx" + std::string(kEscaped) + "\n"; },
         .piped = [] { return "lan\nx" + std::string(kHostile) + "\n"; }},
        {.name = "settings functions of a profile",
         .make = [this] {
             ASSERT_EQ(lab({"settings", "7", "--profile", "p", "wifi", "A=1"}).status, 0);
             dir.write("routers/7/etc/p/settings.\xe2\x80\xae" "fig\\", "");
         },
         .args = {"settings", "7", "--profile", "p"},
         .shown = [] { return std::string("wifi\n\\xe2\\x80\\xaefig\\\\\n"); },
         .piped = [] { return std::string("wifi\n\xe2\x80\xae" "fig\\\n"); }},
        {.name = "service status",
         .make = [this] { add_hostile_server(); },
         .args = {"service", "status"},
         .shown =
             [this] {
                 return "lab service of " + dir.path() + " runs: pid P, up U s\nrouter 7: up\nrouter 40: real, " +
                        "no session: " + unusable(kEscaped) + "\n";
             },
         .piped =
             [this] {
                 return "lab service of " + dir.path() + " runs: pid P, up U s\nrouter 7: up\nrouter 40: real, " +
                        "no session: " + unusable(kHostile) + "\n";
             }},
        {.name = "a refusal the router's server worded",
         .make = [] {},
         .args = {"accept-key", "40"},
         .shown = [this] { return "zvlab: " + unusable(kEscaped) + "\n"; },
         .piped = [this] { return "zvlab: " + unusable(kHostile) + "\n"; },
         .on_error = true,
         .status = 2},
        // The same document on a terminal, with nothing beyond ASCII in it.
        {.name = "list --json",
         .make = [this] { ASSERT_EQ(lab({"product", "7", "XR\xc2\x9b" "2J\xe2\x80\xae"}).status, 0); },
         .args = {"list", "--json"},
         .shown = [] { return std::string("\"product\": \"XR\\u009b2J\\u202e\""); },
         .piped = [] { return std::string("\"product\": \"XR\xc2\x9b" "2J\xe2\x80\xae\""); }},
        {.name = "export",
         .make = [this] { ASSERT_EQ(lab({"sim", "7", "1", "89\xc2\x9b" "2J"}).status, 0); },
         .args = {"export"},
         .shown = [] { return std::string("\"89\\u009b2J\""); },
         .piped = [] { return std::string("\"89\xc2\x9b" "2J\""); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.make();
        if (HasFatalFailure()) return;
        const Outcome shown = zvlab_on_terminal(dir.path(), row.args, {.errors_too = true});
        const Outcome piped = lab(row.args);
        EXPECT_EQ(shown.status, row.status);
        EXPECT_EQ(piped.status, row.status);
        const std::string& from_pipe = row.on_error ? piped.err : piped.out;
        // A JSON document is looked into for the one entry.
        if (row.args[0] == "list" || row.args[0] == "export") {
            EXPECT_NE(shown.out.find(row.shown()), std::string::npos) << shown.out;
            EXPECT_NE(from_pipe.find(row.piped()), std::string::npos) << from_pipe;
        } else {
            EXPECT_EQ(settled(shown.out), row.shown());
            EXPECT_EQ(settled(from_pipe), row.piped());
        }
        EXPECT_EQ(shown.out.find('\x1b'), std::string::npos) << "a control byte reached the terminal";
    }
}

// pcap is no text: capture refuses a terminal for it, and says where it
// may go.
TEST_F(Escapes, CaptureRefusesATerminal) {
    const Outcome shown = zvlab_on_terminal(dir.path(), {"capture", "7", "mgmt0"});
    EXPECT_EQ(shown.out, "");
    EXPECT_EQ(shown.err,
              "zvlab: capture: standard output is a terminal; pipe it to a program that reads pcap, or redirect it "
              "to a file\n");
    EXPECT_EQ(shown.status, 2);
}

}  // namespace
}  // namespace zvtest

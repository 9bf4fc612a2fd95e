// Waiting for simulated routers and uploading to their web interface,
// end to end: the real ping, curl and openssl. The web interface serves
// inside its router; in a lab of root also on the host's loopback. Each
// test reaches it as a script would: from the host in a lab of root, and
// as the lab's control host (zvlab run) in an ordinary user's.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <thread>
#include <regex>

#include "lab_fixture.hpp"

extern char** environ;

namespace zvtest {
namespace {

// A client of the web interface on a raw connection, for what curl will not do.
class RawClient {
public:
    explicit RawClient(int fd) : fd_(fd) {}
    ~RawClient() {
        if (fd_ >= 0) close(fd_);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;
    bool connected() const { return fd_ >= 0; }
    bool send_text(const std::string& text) { return send(fd_, text.data(), text.size(), MSG_NOSIGNAL) > 0; }
    // What the server sends until it closes the connection or `seconds` pass.
    std::string answer(int seconds) {
        std::string got;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        for (char chunk[4096];;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            pollfd watched{fd_, POLLIN, 0};
            if (left.count() <= 0 || poll(&watched, 1, static_cast<int>(left.count())) <= 0) return got;
            const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) return closed_ = true, got;
            got.append(chunk, static_cast<std::size_t>(n));
        }
    }
    bool closed() const { return closed_; }
    // Whether the server has closed the connection by now, without waiting.
    bool closed_now() {
        pollfd watched{fd_, POLLIN, 0};
        char byte;
        return closed_ || (poll(&watched, 1, 0) > 0 && recv(fd_, &byte, 1, MSG_DONTWAIT) <= 0);
    }

private:
    int fd_ = -1;
    bool closed_ = false;
};

// The descriptors that came on `socket` until it closed.
std::vector<int> received_descriptors(int socket) {
    std::vector<int> fds;
    for (;;) {
        char byte;
        iovec part{&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 256)];
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        if (recvmsg(socket, &message, MSG_CMSG_CLOEXEC) <= 0) return fds;
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
            const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
                fds.push_back(fd);
            }
        }
    }
}

// Each test has a router of its own, at an address of this test process's
// own, which no other test, no other copy of the suite and no other lab on
// this host is likely to hold while the tests run.
class Web : public LabTest {
protected:
    // Whether the web interface listens on the host's loopback too: in a
    // lab of root, as it always has. An ordinary user's lab puts nothing of
    // its own in the host's network.
    static bool on_host() { return geteuid() == 0; }
    // The command line that runs `program` as a script reaches the web
    // interface: from the host where it listens there, else as the lab's
    // control host.
    std::vector<std::string> as_a_script(const std::string& program, const std::vector<std::string>& args) {
        std::vector<std::string> line = on_host() ? std::vector<std::string>{program}
                                                  : std::vector<std::string>{bin("zvlab"), "run", "--", program};
        line.insert(line.end(), args.begin(), args.end());
        return line;
    }
    Outcome reach(const std::string& program, const std::vector<std::string>& args,
                  const std::vector<std::string>& env = {}) {
        std::vector<std::string> line = as_a_script(program, args), full = {"ZV_LAB_DIR=" + dir.path()};
        full.insert(full.end(), env.begin(), env.end());
        return run(line[0], std::vector<std::string>(line.begin() + 1, line.end()), full);
    }
    // Connections to the router's web interface, port 80, made as a script
    // would make them; fewer when some could not be made.
    std::vector<std::unique_ptr<RawClient>> clients(const char* router, int count) {
        std::vector<int> fds;
        if (on_host()) {
            sockaddr_in where{};
            where.sin_family = AF_INET;
            where.sin_port = htons(80);
            inet_pton(AF_INET, address(router).c_str(), &where.sin_addr);
            for (int i = 0; i < count; ++i) {
                const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
                    close(fd);
                    break;
                }
                fds.push_back(fd);
            }
        } else {
            // The probe connects in the lab's network and hands them over.
            int pair[2];
            if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return {};
            const std::vector<std::string> line =
                as_a_script(ZV_ROUTER_PROBE, {"connect", address(router), "80", std::to_string(count)});
            std::vector<char*> argv;
            for (const std::string& word : line) argv.push_back(const_cast<char*>(word.c_str()));
            argv.push_back(nullptr);
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_adddup2(&actions, pair[1], 1);
            pid_t pid = -1;
            const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
            posix_spawn_file_actions_destroy(&actions);
            close(pair[1]);
            if (spawned == 0) fds = received_descriptors(pair[0]);
            close(pair[0]);
            if (spawned == 0) waitpid(pid, nullptr, 0);
        }
        std::vector<std::unique_ptr<RawClient>> made;
        for (const int fd : fds) made.push_back(std::make_unique<RawClient>(fd));
        return made;
    }
    std::unique_ptr<RawClient> client(const char* router) {
        auto made = clients(router, 1);
        return made.empty() ? std::make_unique<RawClient>(-1) : std::move(made.front());
    }
    static std::string address(const char* router) {
        const int pid = getpid();
        return "127." + std::to_string(43 + pid % 200) + "." + std::to_string(pid / 200 % 256) + "." +
               std::to_string(std::atoi(router) % 256);
    }
    void add(const char* router, const std::string& protocol = "sim") {
        ASSERT_EQ(lab({"add", router, "--protocol", protocol, "--address", address(router)}).status, 0);
        added.push_back(router);
    }
    void TearDown() override {
        for (const char* router : added) lab({"web", "stop", router});
        LabTest::TearDown();
    }
    // Starts the router's web interface (and the router with it).
    void start(const char* router) {
        const Outcome got = lab({"web", "start", router});
        ASSERT_EQ(got.status, 0) << got.err;
    }
    std::string stored(const char* router, const std::string& page) {
        return read_file(dir.path() + "/routers/" + router + "/var/data/" + page + ".upload");
    }
    // Every byte value, and a name that curl's form syntax must take whole.
    std::string write_config(const std::string& router) {
        std::string content;
        for (int i = 0; i < 256; ++i) content += static_cast<char>(i);
        std::filesystem::create_directories(dir.path() + "/conf dir;x/lte/" + router);
        dir.write("conf dir;x/lte/" + router + "/base.cfg", content);
        return content;
    }
    std::string confdir() const { return dir.path() + "/conf dir;x"; }
    std::vector<const char*> added;
    // curl's HTTP status for an upload of `file` with a login ("user:pass").
    std::string http_code(const char* router, const std::string& login, const std::string& file,
                          const std::vector<std::string>& more = {}) {
        std::vector<std::string> args = {"-s", "-o", "/dev/null", "--max-time", "60", "-w", "%{http_code}",
                                         "-u", login, "-F", "file=@" + file};
        args.insert(args.end(), more.begin(), more.end());
        args.push_back("http://" + address(router) + "/restore_exec.cgi");
        return reach("/usr/bin/curl", args).out;
    }
    // The web interface's process, which holds its lock and keeps the
    // monitor; and the child it serves HTTP in.
    pid_t web_pid(const char* router) {
        return std::atoi(read_file(dir.path() + "/routers/" + router + "/web/lock").c_str());
    }
    pid_t http_half(const char* router) {
        const std::string parent = std::to_string(web_pid(router));
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const pid_t pid = std::atoi(entry.path().filename().c_str());
            if (pid > 0 && status_field(pid, "PPid") == parent) return pid;
        }
        return 0;
    }
    std::string kept(const char* router) { return dir.path() + "/routers/" + router + "/var/data/restore_exec.upload"; }
    std::string password(const char* router) { return request(std::atoi(router), remote_status_pass, nullptr).text; }
    Outcome upload(const char* router, const std::vector<std::string>& env = {}) {
        return reach(bin("zv_updateconf"), {"-d", confdir(), "-f", "base", "-t", "lte", router}, env);
    }
};

TEST_F(Web, ConfigurationUploaded) {
    const char* kRouter = "211";
    add(kRouter);
    start(kRouter);
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string content = write_config(kRouter);
    const Outcome got = upload(kRouter);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, "OK\n");  // what the router answered, through curl
    EXPECT_TRUE(stored(kRouter, "restore_exec") == content);
}

TEST_F(Web, FirmwareUploaded) {
    const char* kRouter = "212";
    add(kRouter);
    start(kRouter);
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string image(100000, '\x5a');
    std::filesystem::create_directories(dir.path() + "/fw/3");
    dir.write("fw/3/fw-1.2.bin", image);
    ASSERT_EQ(lab({"config", "reboot_down_time", "2"}).status, 0);
    const Outcome got = reach(bin("zv_updatefw"), {"-r", "3", "-f", "fw-1.2", "-d", dir.path() + "/fw", kRouter});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_TRUE(stored(kRouter, "update_exec") == image);
    // The new image reboots the router, as a real one does: it answers
    // again after its down time, which the waiter waits out. It is down by
    // the time the answer comes, from inside the router too, where the
    // answer goes out through the interface the reboot takes away.
    const Answer during = request(std::atoi(kRouter), remote_process, "true");
    EXPECT_LT(during.result, 0);
    EXPECT_TRUE(std::regex_match(during.text, std::regex(std::string("router ") + kRouter + " is rebooting \\([12] s left\\)")))
        << during.text;
    const Outcome ready = tool("zv_routerready", {"-t", "10", kRouter});
    EXPECT_EQ(ready.status, 0) << ready.err;
    EXPECT_TRUE(ready.out == "1\n" || ready.out == "2\n" || ready.out == "3\n") << ready.out;
}

TEST_F(Web, WrongStoredPasswordFailsTheUpload) {
    const char* kRouter = "213";
    add(kRouter);
    start(kRouter);
    if (IsSkipped() || HasFatalFailure()) return;
    write_config(kRouter);
    ASSERT_EQ(tool("zv_remotechange", {"-s", "not-the-password", kRouter}).status, 0);
    const Outcome got = upload(kRouter);
    EXPECT_EQ(got.status, 22) << got.err;  // curl's status for the 401
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/routers/" + kRouter + "/var/data/restore_exec.upload"));
}

TEST_F(Web, HttpsCheckedAgainstTheLabsAuthority) {
    const char* kSecureRouter = "214";
    add(kSecureRouter, "ssh");
    start(kSecureRouter);
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string content = write_config(kSecureRouter);
    const Outcome trusted = upload(kSecureRouter, {"CURL_CA_BUNDLE=" + dir.path() + "/ca/ca.crt"});
    EXPECT_EQ(trusted.status, 0) << trusted.err;
    EXPECT_TRUE(stored(kSecureRouter, "restore_exec") == content);
    // Without the lab's authority curl refuses the router's certificate.
    const Outcome untrusted = upload(kSecureRouter, {"CURL_CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt"});
    EXPECT_EQ(untrusted.status, 60) << untrusted.err;
}

TEST_F(Web, AddressTakenByAnotherLab) {
    const char* kRouter = "217";
    add(kRouter);
    start(kRouter);
    if (IsSkipped() || HasFatalFailure()) return;
    const TempDir other;
    const std::vector<std::string> env = {"ZV_LAB_DIR=" + other.path()};
    ASSERT_EQ(run(bin("zvlab"), {"create"}, env).status, 0);
    ASSERT_EQ(run(bin("zvlab"), {"add", kRouter, "--address", address(kRouter)}, env).status, 0);
    const Outcome got = run(bin("zvlab"), {"web", "start", kRouter}, env);
    if (on_host()) {
        EXPECT_EQ(got.status, 2);
        EXPECT_NE(got.err.find("cannot listen on " + address(kRouter) + ":80: Address already in use"),
                  std::string::npos)
            << got.err;
        return;
    }
    // An ordinary user's labs are networks apart, each with its own router
    // at the address: an upload in the other lab lands there alone.
    EXPECT_EQ(got.status, 0) << got.err;
    const std::string file = dir.write("upload", "to the other lab");
    const std::string login = "admin:" + read_file(other.path() + "/routers/" + kRouter + "/web/pass");
    const Outcome uploaded =
        run(bin("zvlab"),
            {"run", "--", "/usr/bin/curl", "-s", "-o", "/dev/null", "--max-time", "60", "-w", "%{http_code}", "-u",
             login, "-F", "file=@" + file, "http://" + address(kRouter) + "/restore_exec.cgi"},
            env);
    EXPECT_EQ(uploaded.out, "200") << uploaded.err;
    EXPECT_EQ(read_file(other.path() + "/routers/" + kRouter + "/var/data/restore_exec.upload"), "to the other lab");
    EXPECT_FALSE(std::filesystem::exists(kept(kRouter)));
    EXPECT_EQ(run(bin("zvlab"), {"web", "stop", kRouter}, env).status, 0);
    EXPECT_EQ(run(bin("zvlab"), {"service", "stop"}, env).status, 0);
}

// Root inside a router may take its port 80 first: the web interface then
// does not start, and says why.
TEST_F(Web, PortTakenInsideTheRouter) {
    const char* kRouter = "229";
    add(kRouter);
    ASSERT_EQ(lab({"start", kRouter}).status, 0);
    const std::string listen = "socat TCP-LISTEN:80,bind=" + address(kRouter) + ",reuseaddr /dev/null";
    ASSERT_EQ(tool("zv_remote", {kRouter, listen + " >/dev/null 2>&1 &"}).status, 0);
    ASSERT_EQ(tool("zv_remote", {kRouter, "for i in $(seq 100); do ss -ltn | grep -q :80 && exit 0; sleep 0.1; done; exit 1"})
                  .status,
              0);
    const Outcome got = lab({"web", "start", kRouter});
    EXPECT_EQ(got.status, 2);
    EXPECT_NE(got.err.find("it cannot listen inside router 229: cannot listen on " + address(kRouter) +
                           ":80: Address already in use"),
              std::string::npos)
        << got.err;
    // Once the router holds its port no more, the web interface starts.
    ASSERT_EQ(tool("zv_remote", {kRouter, "killall socat"}).status, 0);
    start(kRouter);
    EXPECT_EQ(http_code(kRouter, "admin:" + password(kRouter), dir.write("upload", "x")), "200");
}

// The web interface serves inside its router, for the upload tools run as
// the lab's control host: while the router runs, not while it is stopped
// or rebooting, and again once it is back. On the host's loopback only a
// lab of root has it.
TEST_F(Web, UploadsInsideTheRouterFollowItsLife) {
    const char* kRouter = "228";
    add(kRouter);
    start(kRouter);
    if (HasFatalFailure()) return;
    const std::string content = write_config(kRouter);
    const auto in_lab = [&](const std::string& program, const std::vector<std::string>& args) {
        std::vector<std::string> line = {"run", "--", program};
        line.insert(line.end(), args.begin(), args.end());
        return lab(line);
    };
    const Outcome got = in_lab(bin("zv_updateconf"), {"-d", confdir(), "-f", "base", "-t", "lte", kRouter});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, "OK\n");
    EXPECT_TRUE(stored(kRouter, "restore_exec") == content);
    const auto code = [&](const std::vector<std::string>& more = {}) {
        std::vector<std::string> args = {"-s", "-o", "/dev/null", "-w", "%{http_code}", "-F", "file=@/dev/null"};
        args.insert(args.end(), more.begin(), more.end());
        args.push_back("http://" + address(kRouter) + "/restore_exec.cgi");
        return in_lab("/usr/bin/curl", args);
    };
    EXPECT_EQ(code({"--max-time", "10"}).out, "401");
    const Outcome from_host = run("/usr/bin/curl", {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
                                                    "http://" + address(kRouter) + "/restore_exec.cgi"});
    EXPECT_EQ(from_host.out, on_host() ? "401" : "000");
    EXPECT_EQ(from_host.status, on_host() ? 0 : 7) << "connection refused: nothing of the lab listens on the host";

    const auto answers_again = [&] {
        for (int i = 0; i < 60; ++i)
            if (code({"--max-time", "2"}).out == "401") return true;
        return false;
    };
    ASSERT_EQ(lab({"stop", kRouter}).status, 0);
    const Outcome stopped = code({"--max-time", "1"});
    EXPECT_EQ(stopped.out, "000");
    EXPECT_NE(stopped.status, 0);
    ASSERT_EQ(lab({"start", kRouter}).status, 0);
    EXPECT_TRUE(answers_again()) << "started, the router has its web interface again";

    ASSERT_EQ(lab({"reboot", kRouter, "--down", "5"}).status, 0);
    const Outcome rebooting = code({"--max-time", "1"});
    EXPECT_EQ(rebooting.out, "000");
    EXPECT_NE(rebooting.status, 0);
    EXPECT_TRUE(answers_again()) << "back after its down time";
    dir.write("conf dir;x/lte/228/base.cfg", "after the reboot");
    EXPECT_EQ(in_lab(bin("zv_updateconf"), {"-d", confdir(), "-f", "base", "-t", "lte", kRouter}).out, "OK\n");
    EXPECT_EQ(stored(kRouter, "restore_exec"), "after the reboot");

    // A firmware image's answer comes out of the router as it goes down.
    ASSERT_EQ(lab({"config", "reboot_down_time", "2"}).status, 0);
    std::filesystem::create_directories(dir.path() + "/fw/3");
    dir.write("fw/3/fw-1.2.bin", std::string(50000, 'f'));
    const Outcome firmware = in_lab(bin("zv_updatefw"), {"-r", "3", "-f", "fw-1.2", "-d", dir.path() + "/fw", kRouter});
    EXPECT_EQ(firmware.status, 0) << firmware.err;
    EXPECT_EQ(firmware.out, "OK\n");
    const std::string during = request(std::atoi(kRouter), remote_process, "true").text;
    EXPECT_TRUE(std::regex_match(during, std::regex(std::string("router ") + kRouter + " is rebooting \\([12] s left\\)")))
        << during;
    EXPECT_TRUE(answers_again());
}

TEST_F(Web, RouterReadyWithTheRealPing) {
    const char* kRouter = "215";
    add(kRouter);
    const Outcome got = tool("zv_routerready", {"-t", "10", kRouter});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_TRUE(got.out == "0\n" || got.out == "1\n") << got.out;
    EXPECT_EQ(got.err, "");
}

TEST_F(Web, MobileReadyOnceTheAddressIsSet) {
    const char* kRouter = "216";
    add(kRouter);
    std::thread later([this, kRouter] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        lab({"mobile", kRouter, "10.64.0.2"});
    });
    const Outcome got = tool("zv_mobileready", {"-t", "20", kRouter});
    later.join();
    EXPECT_EQ(got.status, 0) << got.err;
    const int seconds = std::atoi(got.out.c_str());
    EXPECT_GE(seconds, 2);
    EXPECT_LE(seconds, 5);
    EXPECT_EQ(tool("zv_status", {kRouter, "ppp", "IP"}).out, "10.64.0.2");
}

std::string basic(const std::string& login) {
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < login.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, login.size() - i);
        unsigned v = 0;
        for (std::size_t j = 0; j < 3; ++j) v = v << 8 | (j < n ? static_cast<unsigned char>(login[i + j]) : 0);
        for (std::size_t j = 0; j < 4; ++j) out += j <= n ? kDigits[(v >> (18 - 6 * j)) & 63] : '=';
    }
    return out;
}

// Puts a link to `target` in place of `at`.
void linked(const std::string& target, const std::string& at) {
    std::filesystem::remove_all(at);
    std::filesystem::create_symlink(target, at);
}

std::string upload_headers(const std::string& login, const std::string& length) {
    return "POST /restore_exec.cgi HTTP/1.1\r\nHost: router\r\n" +
           (login.empty() ? "" : "Authorization: Basic " + basic(login) + "\r\n") +
           "Content-Type: multipart/form-data; boundary=zz\r\nContent-Length: " + length + "\r\n\r\n";
}

// Every login is refused while the stored credentials are missing, empty,
// unreadable or links (to a host file that holds them), an empty login
// among them.
TEST_F(Web, NoLoginWithoutStoredCredentials) {
    const char* kRouter = "218";
    add(kRouter);
    start(kRouter);
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string file = dir.write("upload", "content"), web = dir.path() + "/routers/" + kRouter + "/web/";
    const std::string right = "admin:" + password(kRouter);
    ASSERT_EQ(http_code(kRouter, right, file), "200");
    struct Row {
        const char* name;
        std::function<void()> make;
        std::vector<std::string> logins;
    };
    const Row rows[] = {
        {.name = "PasswordMissing",
         .make = [&] { std::filesystem::remove(web + "pass"); },
         .logins = {"admin:", right}},
        {.name = "BothMissing",
         .make = [&] { std::filesystem::remove(web + "user"), std::filesystem::remove(web + "pass"); },
         .logins = {":", "admin:", right}},
        {.name = "PasswordEmpty", .make = [&] { dir.write("routers/218/web/pass", ""); }, .logins = {"admin:", right}},
        {.name = "UserEmpty", .make = [&] { dir.write("routers/218/web/user", ""); }, .logins = {":" + password(kRouter)}},
        {.name = "PasswordUnreadable",
         .make = [&] {
             std::filesystem::remove(web + "pass");
             std::filesystem::create_directory(web + "pass");
         },
         .logins = {"admin:", right}},
        {.name = "PasswordLinkedToAHostFile",
         .make = [&] { linked(dir.write("host-pass", password(kRouter)), web + "pass"); },
         .logins = {right}},
        {.name = "UserLinkedToAHostFile",
         .make = [&] { linked(dir.write("host-user", "admin"), web + "user"); },
         .logins = {right}},
    };
    const std::string user = read_file(web + "user"), pass = read_file(web + "pass");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.make();
        for (const std::string& login : row.logins) EXPECT_EQ(http_code(kRouter, login, file), "401") << login;
        std::filesystem::remove_all(web + "user");
        std::filesystem::remove_all(web + "pass");
        dir.write("routers/218/web/user", user);
        dir.write("routers/218/web/pass", pass);
        EXPECT_EQ(http_code(kRouter, right, file), "200");
    }
}

// A wrong or missing login, and an upload beyond the lab's limit, are
// answered from the headers, before any of the body is sent; an upload
// without a length is cut at the limit.
TEST_F(Web, RefusedFromTheHeadersAlone) {
    const char* kRouter = "219";
    add(kRouter);
    ASSERT_EQ(lab({"config", "web_upload_limit", "1"}).status, 0);
    start(kRouter);
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string right = "admin:" + password(kRouter);
    struct Row {
        const char* name;
        std::string headers;
        std::string status;
    };
    const Row rows[] = {
        {.name = "WrongPassword", .headers = upload_headers("admin:wrong", "500000000"), .status = "401"},
        {.name = "NoLogin", .headers = upload_headers("", "500000000"), .status = "401"},
        {.name = "WrongUser", .headers = upload_headers("root:" + password(kRouter), "1000"), .status = "401"},
        {.name = "BeyondTheLimit", .headers = upload_headers(right, "1048577"), .status = "413"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto client = this->client(kRouter);
        ASSERT_TRUE(client->connected());
        ASSERT_TRUE(client->send_text(row.headers));
        const std::string got = client->answer(10);  // no byte of the body sent
        EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 " + row.status) << got;
        EXPECT_TRUE(client->closed());
    }
    const std::string small = dir.write("small", std::string(1000, 's'));
    ASSERT_EQ(http_code(kRouter, right, small), "200");
    const std::string large = dir.write("large", std::string(1048577, 'l'));
    EXPECT_EQ(http_code(kRouter, right, large), "413");
    EXPECT_EQ(http_code(kRouter, right, large, {"-H", "Transfer-Encoding: chunked"}), "413");
    EXPECT_TRUE(read_file(kept(kRouter)) == std::string(1000, 's'));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path() + "/routers/219/var/data"), {}), 1);
}

// The request line and headers are bounded, each line and all of them,
// before any login: a client past a bound gets 414 or 431 at once, while
// it is still sending (the headers' time limit is an hour here), and what
// fits the bounds is served.
TEST_F(Web, OversizedHeadRefusedAtOnce) {
    const char* kRouter = "224";
    add(kRouter);
    ASSERT_EQ(lab({"config", "web_header_time", "3600"}).status, 0);
    start(kRouter);
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string line = "POST /restore_exec.cgi HTTP/1.1\r\n";
    std::string many_headers = line;
    for (int i = 0; i < 40; ++i) many_headers += "X-Header-" + std::to_string(i) + ": " + std::string(1000, 'h') + "\r\n";
    struct Row {
        const char* name;
        std::string sent;
        std::string status;
    };
    const Row rows[] = {
        {.name = "LongRequestLine", .sent = "GET /" + std::string(9000, 'u'), .status = "414"},
        {.name = "LongHeaderLine", .sent = line + "X-Long: " + std::string(9000, 'h'), .status = "431"},
        {.name = "LongHeaders", .sent = many_headers, .status = "431"},
        {.name = "LongLineThatFits", .sent = "GET /" + std::string(8000, 'u') + " HTTP/1.1\r\n\r\n", .status = "401"},
        {.name = "HeadersThatFit",
         .sent = line + "Cookie: " + std::string(8000, 'c') + "\r\nX-More: " + std::string(8000, 'm') + "\r\n\r\n",
         .status = "401"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto client = this->client(kRouter);
        ASSERT_TRUE(client->connected());
        ASSERT_TRUE(client->send_text(row.sent));
        const std::string got = client->answer(60);
        EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 " + row.status) << got.substr(0, 200);
        EXPECT_TRUE(client->closed());
    }
}

// Headers of a megabyte from many clients at once: each gets 431, and the
// web interface holds no more than the bound of each.
TEST_F(Web, MegabyteHeadersLeaveTheMemoryLow) {
    const char* kRouter = "225";
    add(kRouter);
    start(kRouter);
    if (IsSkipped() || HasFatalFailure()) return;
    const pid_t server = http_half(kRouter);
    ASSERT_GT(peak_kib(server), 0);
    const std::string head = "POST /restore_exec.cgi HTTP/1.1\r\nX-Big: " + std::string(1 << 20, 'b') + "\r\n\r\n";
    std::vector<std::string> answers(32);
    const auto connections = clients(kRouter, 32);
    ASSERT_EQ(connections.size(), answers.size());
    std::vector<std::thread> sending;
    for (std::size_t i = 0; i < answers.size(); ++i)
        sending.emplace_back([&, i] {
            connections[i]->send_text(head);
            answers[i] = connections[i]->answer(60);
        });
    for (std::thread& one : sending) one.join();
    for (const std::string& got : answers) EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 431") << got.substr(0, 200);
    EXPECT_LT(peak_kib(server), 32 << 10);
}

// A link the router planted on the way to an upload's file fails the
// upload with its name, and nothing outside the root is made or changed.
TEST_F(Web, PlantedLinksFailTheUpload) {
    const char* kRouter = "226";
    add(kRouter);
    start(kRouter);
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string root = dir.path() + "/routers/" + kRouter, right = "admin:" + password(kRouter);
    std::filesystem::create_directories(dir.path() + "/host/data");
    const std::string file = dir.write("upload", "uploaded"), host_file = dir.write("host/file", "the host's");
    std::filesystem::copy(root + "/var", root + "/var.real", std::filesystem::copy_options::recursive);
    struct Row {
        const char* name;
        std::function<void()> plant;
        std::string error;
    };
    const Row rows[] = {
        {.name = "VarToAHostDirectory",
         .plant = [&] { linked(dir.path() + "/host", root + "/var"); },
         .error = "router 226's /var is a symbolic link: refused"},
        {.name = "DataToAHostDirectory",
         .plant = [&] { linked(dir.path() + "/host/data", root + "/var/data"); },
         .error = "router 226's /var/data is a symbolic link: refused"},
        {.name = "UploadToAHostFile",
         .plant = [&] { linked(host_file, root + "/var/data/restore_exec.upload"); },
         .error = "router 226's /var/data/restore_exec.upload is a symbolic link: refused"},
    };
    // In a lab of root /var is where the router's disk is mounted, which
    // nothing swaps: it is emptied and filled again instead.
    const bool disk = !mounts_under(root).empty();
    const auto restore_var = [&] {
        if (!disk) std::filesystem::remove_all(root + "/var");
        for (const auto& entry : std::filesystem::directory_iterator(root + "/var.real"))
            std::filesystem::remove_all(root + "/var/" + entry.path().filename().string());
        std::filesystem::copy(root + "/var.real", root + "/var", std::filesystem::copy_options::recursive);
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (disk && std::string_view(row.name) == "VarToAHostDirectory") continue;
        restore_var();
        row.plant();
        const Outcome got = reach("/usr/bin/curl", {"-s", "--max-time", "60", "-w", " %{http_code}", "-u", right, "-F",
                                                    "file=@" + file, "http://" + address(kRouter) + "/restore_exec.cgi"});
        EXPECT_EQ(got.out, "Cannot keep the file: " + row.error + "\n 500");
        EXPECT_EQ(read_file(host_file), "the host's");
        EXPECT_TRUE(std::filesystem::is_empty(dir.path() + "/host/data"));
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path() + "/host"), {}), 2);
    }
    // A temporary name left planted as a link is removed when the web
    // interface starts, not followed, and uploads go on.
    restore_var();
    std::filesystem::remove_all(root + "/var.real");
    ASSERT_EQ(lab({"web", "stop", kRouter}).status, 0);
    std::filesystem::create_symlink(host_file, root + "/var/data/.restore_exec.upload.Pl4nt3");
    start(kRouter);
    EXPECT_FALSE(std::filesystem::is_symlink(root + "/var/data/.restore_exec.upload.Pl4nt3"));
    EXPECT_EQ(http_code(kRouter, right, file), "200");
    EXPECT_EQ(read_file(kept(kRouter)), "uploaded");
    EXPECT_EQ(read_file(host_file), "the host's");
}

// The half that talks HTTP, from its own point of view: in namespaces of
// its own, neither the host's, nor its monitor's, nor the router's; as the
// router's own id in a lab of root and the owner's (the one id an
// ordinary user may map) in an ordinary user's, with no capability, no
// way back to a privilege, a system-call filter, and no file in sight.
// Its monitor keeps the lab owner's id and the host's namespaces.
TEST_F(Web, HttpHalfRunsApart) {
    const char* kRouter = "227";
    add(kRouter, "ssh");
    start(kRouter);
    if (IsSkipped() || HasFatalFailure()) return;
    const pid_t monitor = web_pid(kRouter), server = http_half(kRouter);
    ASSERT_GT(server, 0) << "the HTTP half, a child of the monitor";
    const std::string owner = std::to_string(geteuid());
    // The router's own id owns its /var (in a lab of root, one of the lab's range).
    struct stat var {};
    ASSERT_EQ(stat((dir.path() + "/routers/" + kRouter + "/var").c_str(), &var), 0);
    const std::string own = std::to_string(var.st_uid);
    EXPECT_EQ(own == owner, geteuid() != 0) << own;
    const std::string ids = own + "\t" + own + "\t" + own + "\t" + own;
    const std::string owners = owner + "\t" + owner + "\t" + owner + "\t" + owner;
    struct Field {
        const char* name;
        std::string server, monitor;
    };
    for (const Field& field : {
             Field{.name = "Uid", .server = ids, .monitor = owners},
             Field{.name = "Gid", .server = ids, .monitor = ""},
             Field{.name = "CapEff", .server = "0000000000000000", .monitor = ""},
             Field{.name = "CapPrm", .server = "0000000000000000", .monitor = ""},
             Field{.name = "NoNewPrivs", .server = "1", .monitor = ""},
             Field{.name = "Seccomp", .server = "2", .monitor = "0"},
             Field{.name = "NSpid", .server = std::to_string(server) + "\t1", .monitor = std::to_string(monitor)},
         }) {
        SCOPED_TRACE(field.name);
        EXPECT_EQ(status_field(server, field.name), field.server);
        if (!field.monitor.empty()) {
            EXPECT_EQ(status_field(monitor, field.name), field.monitor);
        }
    }
    if (geteuid() == 0) {
        EXPECT_EQ(status_field(server, "Groups"), "");
    }

    // Its own user namespace maps one id: its root is that id outside.
    std::istringstream map(read_file("/proc/" + std::to_string(server) + "/uid_map"));
    std::string inside, outside, count;
    map >> inside >> outside >> count;
    EXPECT_EQ(inside + " " + outside + " " + count, "0 " + own + " 1");

    // Each namespace against the host's (this test's), the monitor's and
    // the router's, as a shell in the router reads its own. The kernel
    // shows them to whom may trace it alone, which, undumpable as it is,
    // only root may.
    const char* kinds[] = {"user", "mnt", "pid", "net", "ipc", "uts", "cgroup"};
    std::string reading = "readlink";
    for (const char* kind : kinds) reading += std::string(" /proc/self/ns/") + kind;
    const Answer in_router = request(std::atoi(kRouter), remote_process, reading.c_str());
    ASSERT_EQ(in_router.result, 0) << in_router.text;
    std::istringstream routers(in_router.text);
    for (const char* kind : kinds) {
        SCOPED_TRACE(kind);
        std::error_code error;
        const auto ns = [kind, &error](const std::string& pid) {
            return std::filesystem::read_symlink("/proc/" + pid + "/ns/" + kind, error).string();
        };
        std::string router;
        routers >> router;
        const std::string own_ns = ns(std::to_string(server));
        if (geteuid() != 0) {
            EXPECT_EQ(error, std::errc::permission_denied) << own_ns;
            continue;
        }
        ASSERT_FALSE(own_ns.empty());
        EXPECT_NE(own_ns, ns("self"));
        EXPECT_NE(own_ns, ns(std::to_string(monitor)));
        EXPECT_EQ(ns(std::to_string(monitor)), ns("self"));
        EXPECT_NE(own_ns, router);
        EXPECT_TRUE(router.starts_with(std::string(kind) + ":[")) << router;
    }
    // Its root is empty; only root may look, the HTTP half being undumpable.
    if (geteuid() == 0) {
        const std::string root = "/proc/" + std::to_string(server) + "/root";
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root), {}), 0);
    }

    // Killed, the monitor takes the HTTP half with it; stopped, so does the
    // one started again.
    const auto ended = [](pid_t pid) {
        const auto gone = [pid] { return kill(pid, 0) != 0 || status_field(pid, "State").starts_with("Z"); };
        for (int i = 0; i < 1000 && !gone(); ++i) usleep(10000);
        return gone();
    };
    ASSERT_EQ(kill(monitor, SIGKILL), 0);
    EXPECT_TRUE(ended(server));
    pid_t again = 0;
    for (int i = 0; i < 600 && (web_pid(kRouter) == monitor || (again = http_half(kRouter)) <= 0); ++i) usleep(50000);
    ASSERT_GT(again, 0);
    ASSERT_EQ(lab({"web", "stop", kRouter}).status, 0);
    EXPECT_TRUE(ended(again));
}

// Wrong passwords from one address: the first few get 401, each one after
// 429 with a Retry-After, the right one too, until the wait is over; then
// the right one is let in, and what failed before counts no more. Each
// failure is in the web interface's log with the router and the address,
// and no password is.
TEST_F(Web, FailedLoginsWaitAndAreLogged) {
    const char* kRouter = "229";
    add(kRouter);
    start(kRouter);
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string right = "admin:" + password(kRouter), wrong = "admin:Wr0ngPa55word";
    const std::string file = dir.write("upload", "content");
    const std::vector<std::string> retry = {"-w", "%{http_code} %header{retry-after}"};
    std::string statuses;
    for (int i = 0; i < 12; ++i) statuses += http_code(kRouter, wrong, file) + " ";
    EXPECT_EQ(statuses, "401 401 401 401 401 429 429 429 429 429 429 429 ");
    const std::string waited = http_code(kRouter, right, file, retry);
    ASSERT_EQ(waited.substr(0, 4), "429 ") << waited;
    const int seconds = std::atoi(waited.c_str() + 4);
    EXPECT_TRUE(seconds >= 1 && seconds <= 10) << waited;
    EXPECT_FALSE(std::filesystem::exists(kept(kRouter)));

    std::string let_in;
    for (int i = 0; i < 600 && (let_in = http_code(kRouter, right, file)) != "200"; ++i) usleep(100000);
    EXPECT_EQ(let_in, "200");
    EXPECT_EQ(read_file(kept(kRouter)), "content");
    EXPECT_EQ(http_code(kRouter, wrong, file), "401");

    const std::string log = read_file(dir.path() + "/routers/" + kRouter + "/web/log");
    std::istringstream lines(log);
    int failures = 0;
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(std::string("zvweb: router ") + kRouter + ": a failed login from 127.")) ++failures;
    EXPECT_EQ(failures, 6) << log;
    EXPECT_NE(log.find(std::string("zvweb: router ") + kRouter + ": 5 failed logins in a row from 127."),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Wr0ngPa55word"), std::string::npos) << log;
    EXPECT_EQ(log.find(password(kRouter)), std::string::npos) << log;
}

// Clients that send a byte a second are cut at the time limits for the
// headers and for the body, and hold up no other client meanwhile.
TEST_F(Web, SlowClientsAreCutAndStarveNoOne) {
    const char* kRouter = "220";
    add(kRouter);
    ASSERT_EQ(lab({"config", "web_header_time", "2"}).status, 0);
    ASSERT_EQ(lab({"config", "web_body_time", "2"}).status, 0);
    start(kRouter);
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string right = "admin:" + password(kRouter);
    const std::string file = dir.write("upload", "before");
    ASSERT_EQ(http_code(kRouter, right, file), "200");

    // More slow clients than there are workers, sending headers or a body.
    std::vector<std::unique_ptr<RawClient>> slow = clients(kRouter, 300);
    ASSERT_EQ(slow.size(), 300u);
    for (std::size_t i = 0; i < slow.size(); ++i)
        slow[i]->send_text(i % 2 ? std::string("POST /restore_exec.cgi HTTP/1.1\r\n")
                                 : upload_headers(right, "100000") + "--zz\r\n");
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        while (!done) {
            for (auto& client : slow) client->send_text("a");
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    });
    const std::string fresh = dir.write("fresh", "after");
    EXPECT_EQ(http_code(kRouter, right, fresh), "200");
    EXPECT_EQ(read_file(kept(kRouter)), "after");
    // Each slow client's connection is ended by the server.
    for (auto& client : slow) {
        const std::string got = client->answer(10);
        EXPECT_TRUE(client->closed()) << got;
    }
    done = true;
    trickle.join();
    EXPECT_EQ(read_file(kept(kRouter)), "after");
}

// 50 uploads at once to one page all succeed, and the kept file is always
// one whole upload, whichever came last.
TEST_F(Web, ConcurrentUploadsAllKeptWhole) {
    const char* kRouter = "221";
    add(kRouter);
    start(kRouter);
    if (IsSkipped() || HasFatalFailure()) return;
    std::set<std::string> contents;
    std::vector<pid_t> uploads;
    for (int i = 0; i < 50; ++i) {
        const std::string content = std::string(20000 + i * 997, static_cast<char>('A' + i % 26)) + std::to_string(i);
        contents.insert(content);
        std::filesystem::create_directories(confdir() + "/lte/" + kRouter);
        dir.write("conf dir;x/lte/221/c" + std::to_string(i) + ".cfg", content);
    }
    for (int i = 0; i < 50; ++i) {
        const std::vector<std::string> line =
            as_a_script(bin("zv_updateconf"), {"-d", confdir(), "-f", "c" + std::to_string(i), "-t", "lte", kRouter});
        std::vector<char*> argv;
        for (const std::string& word : line) argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        uploads.push_back(pid);
    }
    for (pid_t pid : uploads) {
        int status = -1;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_EQ(contents.count(read_file(kept(kRouter))), 1u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path() + "/routers/221/var/data"), {}), 1)
        << "no temporary file left";
}

// A full disk under the router's /var/data, made for real with a small
// tmpfs in a mount namespace of the test's own: the upload gets a 5xx, so
// curl and the tool fail, and the kept file stays as it was.
TEST_F(Web, FullDiskFailsTheUploadAndKeepsTheOldFile) {
    const char* kRouter = "222";
    add(kRouter);
    if (HasFatalFailure()) return;
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs for a full disk needs root";
    const std::string content = write_config(kRouter);
    std::filesystem::create_directories(confdir() + "/lte/" + kRouter);
    dir.write("conf dir;x/lte/222/big.cfg", std::string(1000000, 'b'));
    const std::string script = R"(
        bin=$1 data=$2 conf=$3 router=$4
        "$bin/zvlab" start "$router" || exit 97  # in a lab of root, its disk made for the tmpfs to stand on
        mount -t tmpfs -o size=256k tmpfs "$data" || exit 99
        printf old >"$data/restore_exec.upload"
        started=$("$bin/zvlab" web start "$router" 2>&1) || { echo "$started"; umount "$data"; exit 98; }
        dd if=/dev/zero of="$data/filler" bs=4k 2>/dev/null
        "$bin/zv_updateconf" -d "$conf" -f big -t lte "$router" 2>/dev/null; echo "big $?"
        "$bin/zv_updateconf" -d "$conf" -f base -t lte "$router" 2>/dev/null; echo "small $?"
        cat "$data/restore_exec.upload"; echo
        ls -A "$data" | tr '\n' ' '; echo
        rm "$data/filler"
        "$bin/zv_updateconf" -d "$conf" -f base -t lte "$router" >/dev/null 2>&1; echo "room $?"
        cmp -s "$data/restore_exec.upload" "$conf/lte/$router/base.cfg" && echo whole
        "$bin/zvlab" web stop "$router"
        umount "$data"
    )";
    const Outcome got = run("/usr/bin/unshare",
                            {"-m", "--propagation", "private", "sh", "-c", script, "sh", std::string(ZV_BIN_DIR),
                             dir.path() + "/routers/" + kRouter + "/var/data", confdir(), kRouter},
                            {"ZV_LAB_DIR=" + dir.path()});
    EXPECT_EQ(got.status, 0) << got.out << got.err;
    EXPECT_EQ(got.out, "big 22\nsmall 22\nold\nfiller restore_exec.upload \nroom 0\nwhole\n") << got.err;
}

// Whether a web interface runs is told by the lock it holds: neither a
// server killed with SIGKILL (which the lab service reaps and starts
// again) nor another process that got its pid is taken for it.
TEST_F(Web, NeitherAZombieNorAReusedPidPassesForTheServer) {
    const char* kRouter = "223";
    add(kRouter);
    start(kRouter);
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string lock = dir.path() + "/routers/" + kRouter + "/web/lock";
    const pid_t server = std::atoi(read_file(lock).c_str());
    ASSERT_GT(server, 0);
    ASSERT_EQ(kill(server, SIGKILL), 0);
    const std::string file = dir.write("upload", "content");
    const auto started_again = [&] {
        const pid_t now = std::atoi(read_file(lock).c_str());
        return now > 0 && now != server && http_code(kRouter, "admin:" + password(kRouter), file) == "200";
    };
    for (int i = 0; i < 600 && !started_again(); ++i) usleep(50000);
    ASSERT_TRUE(started_again());
    Outcome got = lab({"web", "start", kRouter});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, "the web interface of router 223 runs already\n");
    EXPECT_EQ(lab({"web", "stop", kRouter}).status, 0);

    // A process of the same name holds a pid the lock file names.
    const std::string other = dir.path() + "/zvweb";
    std::filesystem::copy_file("/bin/sleep", other);
    const pid_t impostor = fork();
    if (impostor == 0) execl(other.c_str(), "zvweb", "30", nullptr), _exit(127);
    dir.write("routers/223/web/lock", std::to_string(impostor) + "\n");
    EXPECT_EQ(lab({"web", "stop", kRouter}).status, 0);
    EXPECT_EQ(kill(impostor, 0), 0) << "another process was stopped";
    got = lab({"web", "start", kRouter});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(http_code(kRouter, "admin:" + password(kRouter), file), "200");
    kill(impostor, SIGKILL);
    waitpid(impostor, nullptr, 0);
}


// A request whose length is told twice, or both by Content-Length and by
// Transfer-Encoding, may be read one way here and another way by whatever
// stands between: it is refused whole, before any login, and nothing is kept.
TEST_F(Web, ConflictingLengthsRefused) {
    const char* kRouter = "230";
    add(kRouter);
    start(kRouter);
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string right = "admin:" + password(kRouter);
    const std::string head = "POST /restore_exec.cgi HTTP/1.1\r\nHost: router\r\nAuthorization: Basic " + basic(right) +
                             "\r\nContent-Type: multipart/form-data; boundary=zz\r\n";
    const std::string body = "--zz\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f\"\r\n\r\nsmuggled\r\n--zz--\r\n";
    const std::string length = std::to_string(body.size());
    std::string chunked;
    for (char hex[16]; const std::string& part : {body, std::string()})
        std::snprintf(hex, sizeof hex, "%zx", part.size()), chunked += hex + std::string("\r\n") + part + "\r\n";
    struct Row {
        const char* name;
        std::string headers;
        std::string body;
        std::string status;
    };
    const Row rows[] = {
        {.name = "LengthAndChunked",
         .headers = "Content-Length: " + length + "\r\nTransfer-Encoding: chunked\r\n",
         .body = chunked,
         .status = "400"},
        {.name = "ChunkedAndLength",
         .headers = "transfer-encoding: chunked\r\ncontent-length: " + length + "\r\n",
         .body = chunked,
         .status = "400"},
        {.name = "TwoLengthsThatDiffer",
         .headers = "Content-Length: " + length + "\r\nContent-Length: 5\r\n",
         .body = body,
         .status = "400"},
        {.name = "TwoLengthsAlike",
         .headers = "Content-Length: " + length + "\r\nContent-Length: " + length + "\r\n",
         .body = body,
         .status = "400"},
        {.name = "ALengthWithBlanksBeforeItsColon",
         .headers = "Content-Length: " + length + "\r\nContent-Length \t: " + length + "\r\n",
         .body = body,
         .status = "400"},
        {.name = "OneLength", .headers = "Content-Length: " + length + "\r\n", .body = body, .status = "200"},
        {.name = "Chunked", .headers = "Transfer-Encoding: chunked\r\n", .body = chunked, .status = "200"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove(kept(kRouter));
        const auto client = this->client(kRouter);
        ASSERT_TRUE(client->connected());
        ASSERT_TRUE(client->send_text(head + row.headers + "\r\n" + row.body));
        const std::string got = client->answer(30);
        EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 " + row.status) << got.substr(0, 300);
        EXPECT_EQ(std::filesystem::exists(kept(kRouter)), row.status == "200");
    }
}

// Connections that were opened and say nothing, or only the start of a
// request, hold no worker: with an hour for their headers, hundreds of them
// from one client still let an upload through at once, and the server
// closes all but the few one client may keep. From another user's process
// in a lab of root, whose web interface is on the host's loopback, where
// every local user can reach it; from the test's own otherwise.
TEST_F(Web, IdleConnectionsStarveNoOne) {
    const char* kRouter = "231";
    add(kRouter);
    ASSERT_EQ(lab({"config", "web_header_time", "3600"}).status, 0);
    start(kRouter);
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string right = "admin:" + password(kRouter);
    constexpr int kIdle = 600;
    std::vector<std::unique_ptr<RawClient>> idle;
    if (on_host()) {
        // Made by nobody, and handed back over a socket pair: a socket
        // keeps the user who made it.
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(80);
        inet_pton(AF_INET, address(kRouter).c_str(), &where.sin_addr);
        const pid_t child = fork();
        if (child == 0) {
            close(pair[0]);
            if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
            for (int i = 0; i < kIdle; ++i) {
                const int fd = socket(AF_INET, SOCK_STREAM, 0);
                if (connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) _exit(2);
                char byte = 0;
                iovec part{&byte, 1};
                alignas(cmsghdr) char control[CMSG_SPACE(sizeof fd)] = {};
                msghdr message{};
                message.msg_iov = &part;
                message.msg_iovlen = 1;
                message.msg_control = control;
                message.msg_controllen = sizeof control;
                cmsghdr* header = CMSG_FIRSTHDR(&message);
                header->cmsg_level = SOL_SOCKET;
                header->cmsg_type = SCM_RIGHTS;
                header->cmsg_len = CMSG_LEN(sizeof fd);
                std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
                if (sendmsg(pair[1], &message, 0) != 1) _exit(3);
                close(fd);
            }
            _exit(0);
        }
        close(pair[1]);
        for (const int fd : received_descriptors(pair[0])) idle.push_back(std::make_unique<RawClient>(fd));
        close(pair[0]);
        int status = -1;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    } else {
        idle = clients(kRouter, kIdle);
    }
    ASSERT_EQ(idle.size(), static_cast<std::size_t>(kIdle));
    for (int i = 0; i < kIdle; i += 2) idle[i]->send_text("POST /restore_exec.cgi HTTP/1.1\r\n");
    const std::string file = dir.write("upload", "through");
    EXPECT_EQ(http_code(kRouter, right, file), "200");
    EXPECT_EQ(read_file(kept(kRouter)), "through");
    std::size_t open = 0;
    for (auto& client : idle) open += !client->closed_now();
    EXPECT_LE(open, 64u);  // what one client may hold
}

}  // namespace
}  // namespace zvtest

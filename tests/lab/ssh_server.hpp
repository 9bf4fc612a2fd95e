// The tests' real OpenSSH server, standing for a real router
// (tests/lab/ssh/server.sh), and a lab with one real router, 40, on it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "lab_fixture.hpp"

// POSIX leaves this declaration to the program. start() passes it on, so the server script runs
// with the test's environment.
extern char** environ;

namespace zvtest {

using namespace std::chrono_literals;

// Used on both sides: its hash goes into the server's shadow file and the text itself to `zvlab
// add`. The two must agree for a login to work.
inline constexpr char kPassword[] = "s3cret-pw";
// Limits of the server that no test meets, but where it says so.
inline constexpr char kRoomyLimits[] = "MaxSessions 200\nMaxStartups 200\n";

// A loopback port that nothing listens on now.
inline int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // With port 0 the kernel picks a free port, and getsockname() then tells which. The socket is
    // closed before the return so that the server can bind the port itself.
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    close(fd);
    return ntohs(address.sin_port);
}

inline void write_program(const std::string& path, const std::string& text) {
    // The stream is a temporary, so the file is written out and closed by the end of this
    // statement, before it is made executable.
    std::ofstream(path) << text;
    chmod(path.c_str(), 0755);
}

// Small stand-ins of the router's own programs, beside the real sed, grep and ping.
inline const char* const kPrograms[][2] = {
    {"status", "#!/bin/sh\n[ \"$1\" = -v ] && shift\n[ -f \"/var/status/$1\" ] || { echo \"status: unknown category: $1\" >&2; exit 1; }\n"
               "sed 's/$/\\r/' \"/var/status/$1\"\n"},
    {"slog", "#!/bin/sh\nlines=100\n[ \"${1-}\" = -n ] && lines=$2\n[ -f /var/log/messages ] || exit 0\n"
             "tail -n \"$lines\" /var/log/messages | sed 's/$/\\r/'\n"},
    {"tcpdump", "#!/bin/sh\ninterface=any\nwhile getopts vi: o; do case $o in i) interface=$OPTARG ;; *) ;; esac; done\n"
                "shift $((OPTIND - 1))\n"
                "while :; do echo \"$interface IP 127.0.0.1 > 127.0.0.2: ICMP echo request [filter: $*]\"; sleep 0.2; done\n"},
    {"killall", "#!/bin/sh\npkill -x \"$1\" && exit 0\necho \"$1: no process found\" >&2\nexit 1\n"},
};

// Runs one sshd on files of its own under `dir`, which must outlive the object. sshd is set to
// port 22, while tests connect to port(). The constructor writes the files, makes the host key and
// starts the server. Its failures are reported through ASSERT and do not stop the caller, who has
// to look at HasFatalFailure().
class SshServer {
public:
    // With `authorized_key`, the key a login may also use; `limits`: sshd's
    // lines for its limits, none for its defaults.
    explicit SshServer(const std::string& dir, const std::string& authorized_key = "",
                       const std::string& limits = kRoomyLimits)
        : dir_(dir), port_(free_port()) {
        // The directories come first: an ofstream creates none and would fail without a word.
        for (const char* sub : {"/etc/ssh", "/var/data", "/var/log", "/var/status", "/bin"})
            std::filesystem::create_directories(dir_ + sub);
        // Throws if the target exists, so each server needs a fresh directory.
        std::filesystem::copy_file("/etc/nsswitch.conf", dir_ + "/etc/nsswitch.conf");
        std::ofstream(dir_ + "/etc/hosts") << "127.0.0.1 localhost\n";
        // "router" has user id 0 like root, but in the shadow file below only "router" has a
        // password; the "*" entries match none.
        std::ofstream(dir_ + "/etc/passwd") << "root:x:0:0:root:/:/bin/sh\nrouter:x:0:0:router:/:/bin/sh\n"
                                               "sshd:x:0:0:privilege separation:/run/sshd:/usr/sbin/nologin\n";
        std::ofstream(dir_ + "/etc/group") << "root:x:0:\n";
        const std::string hash = run("/usr/bin/openssl", {"passwd", "-6", "-stdin"}, {}, kPassword).out;
        // The hash comes with openssl's newline, which would break the shadow line in two, so the
        // last character is cut off.
        std::ofstream(dir_ + "/etc/shadow") << "root:*:19000::::::\nrouter:" << hash.substr(0, hash.size() - 1)
                                            << ":19000::::::\nsshd:*:19000::::::\n";
        chmod((dir_ + "/etc/shadow").c_str(), 0600);
        for (const auto& [name, text] : kPrograms) write_program(dir_ + "/bin/" + name, text);
        std::ofstream(dir_ + "/etc/ssh/sshd_config")
            << "Port 22\nListenAddress 127.0.0.1\nHostKey /etc/ssh/host_key\nPidFile none\nUsePAM no\n"
               "PasswordAuthentication yes\nKbdInteractiveAuthentication no\n"
            << (authorized_key.empty() ? "PubkeyAuthentication no\n"
                                       : "PubkeyAuthentication yes\nAuthorizedKeysFile /etc/ssh/authorized_keys\n")
            << "PermitRootLogin yes\nStrictModes no\nLogLevel VERBOSE\n"
            << limits << "PrintMotd no\nSetEnv PATH="
            << dir_ << "/bin:/usr/sbin:/usr/bin:/sbin:/bin\n";
        if (!authorized_key.empty()) std::ofstream(dir_ + "/etc/ssh/authorized_keys") << authorized_key;
        // The configuration names this key, so it has to exist before sshd starts.
        new_host_key();
        start();
    }
    ~SshServer() { stop(); }

    // Can be called again after stop(): the port stays the same, so a router already added to the
    // lab still points here.
    void start() {
        char* argv[] = {const_cast<char*>("sh"), const_cast<char*>(kServerScript), dir_.data(),
                        const_cast<char*>(std::to_string(port_).c_str()), const_cast<char*>(ZV_NO_GROUPS), nullptr};
        const std::string port = std::to_string(port_);
        argv[3] = const_cast<char*>(port.c_str());
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        // Group 0 means a new group numbered like the child itself, so group_ is both the process
        // to wait for and the group to kill.
        posix_spawnattr_setpgroup(&attributes, 0);
        // posix_spawn returns the error number itself rather than -1 with errno.
        ASSERT_EQ(posix_spawn(&group_, "/bin/sh", nullptr, &attributes, argv, environ), 0);
        posix_spawnattr_destroy(&attributes);
        // Sleeps up to 100 times 50 ms, 5 seconds in all, besides the time the attempts themselves
        // take.
        for (int i = 0; i < 100 && !answers(); ++i) std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(answers()) << "the test's sshd did not start: " << log();
    }
    void stop() {
        // Makes a second stop() harmless, as when a test stops the server and the destructor
        // follows. It also keeps -1 from kill(), where the negated value would name process 1.
        if (group_ <= 0) return;
        // The negative number signals the whole group, not just the shell that leads it. Only that
        // shell is a child of the test, so it alone is waited for.
        kill(-group_, SIGKILL);
        waitpid(group_, nullptr, 0);
        group_ = -1;
    }
    void new_host_key() {
        // ssh-keygen asks before it overwrites a key, so the old pair goes first. On the first
        // call there is none, which remove() does not treat as an error.
        std::filesystem::remove(dir_ + "/etc/ssh/host_key");
        std::filesystem::remove(dir_ + "/etc/ssh/host_key.pub");
        ASSERT_EQ(run("/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", dir_ + "/etc/ssh/host_key"}).status, 0);
    }
    int port() const { return port_; }
    std::string log() const { return read_file(dir_ + "/sshd.log"); }
    // How many logins the server accepted: one a connection.
    int logins() const {
        const std::string text = log();
        int count = 0;
        // Counts password logins only: sshd logs a login by key as "Accepted publickey". Moving
        // `at` on by one keeps the same line from being found again.
        for (std::size_t at = 0; (at = text.find("Accepted password for router", at)) != std::string::npos; ++at) ++count;
        return count;
    }
    // `path` is as the server sees it and starts with a slash, like "/etc/ssh/host_key.pub".
    std::string file(const std::string& path) const { return dir_ + path; }
    // Whether the server's process numbered `pid` in the server's own PID
    // namespace (as a command on it sees it) has stopped.
    bool stopped(const std::string& pid) const {
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const pid_t process = std::atoi(entry.path().filename().c_str());
            // Entries of /proc that are not processes give 0 and are skipped. Another server can
            // have a process with the same inner number, so descends() has to confirm that this
            // one is ours.
            if (process > 0 && status_field(process, "State").starts_with("T") &&
                inner_pid(status_field(process, "NSpid")) == pid && descends(process))
                return true;
        }
        return false;
    }

private:
    // A process's number in its innermost PID namespace, the last of its "NSpid".
    static std::string inner_pid(const std::string& numbers) {
        // "4321 17" gives "17". A single number has no separator: npos + 1 wraps to 0 and the
        // whole text is returned.
        return numbers.substr(numbers.find_last_of(" \t") + 1);
    }
    bool descends(pid_t process) const {
        // Climbs from parent to parent until it meets the server's group leader. It gives up at
        // process 1 or below, or after 16 steps, so it ends even if processes change meanwhile.
        for (int depth = 0; depth < 16 && process > 1; ++depth)
            if ((process = std::atoi(status_field(process, "PPid").c_str())) == group_) return true;
        return false;
    }
    static constexpr char kServerScript[] = ZV_TESTS_DIR "/lab/ssh/server.sh";
    // Whether the server's banner comes through the bridge.
    bool answers() const {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port_));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Four bytes are read into eight zeroed ones, so the text is always terminated for the
        // comparison.
        char banner[8] = {};
        const timeval patience{1, 0};
        // Without a time limit, a connection that is accepted but sends nothing would block
        // start() for good. With it, the attempt fails after a second and start() tries again.
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        // Being connected is not enough, as the bridge may accept before sshd is ready. Every SSH
        // server opens with "SSH-", and MSG_WAITALL waits for all four bytes.
        const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                        recv(fd, banner, 4, MSG_WAITALL) == 4 && std::string(banner) == "SSH-";
        close(fd);
        return ok;
    }

    std::string dir_;
    int port_;
    pid_t group_ = -1;
};

// The server is started before the router is added, since the record needs its port. No command
// runs in SetUp, so a test begins without a session.
class RealRouter : public LabTest {
protected:
    void SetUp() override {
        LabTest::SetUp();
        server = std::make_unique<SshServer>(home.path(), "", limits);
        // Stops here if the lab or the server failed, since a fatal failure in a called function
        // does not end this one.
        if (HasFatalFailure()) return;
        add(kPassword);
    }
    void TearDown() override {
        // The lab is taken down while its router still answers, and only then is the server
        // killed.
        LabTest::TearDown();
        server.reset();
    }
    // A `port` of 0 stands for the server's own; another value lets a test point the router
    // elsewhere. The newline ends the password on stdin.
    void add(const std::string& password, int port = 0, int router = 40, const std::string& address = "127.0.0.1") {
        const Outcome got = lab({"add", std::to_string(router), "--real", "--address", address, "--port",
                                 std::to_string(port ? port : server->port()), "--user", "router", "--password-stdin"},
                                password + "\n");
        ASSERT_EQ(got.status, 0) << got.err;
    }
    // The router as zvlab's messages name it, for comparing with them; it holds for the default
    // address and port.
    std::string name() const { return "router 40 (127.0.0.1:" + std::to_string(server->port()) + ")"; }

    std::string limits = kRoomyLimits;  // the server's, set before SetUp
    // Declared before `server`, so it is destroyed after it.
    TempDir home;
    std::unique_ptr<SshServer> server;
};

}  // namespace zvtest

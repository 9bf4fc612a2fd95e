// A simulated router is a host of its own: whatever a command tries, it
// reaches nothing of the control host, its processes, its network, other
// labs, or the caller. As root and as an ordinary user alike.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "lab_fixture.hpp"

namespace zvtest {
namespace {

class Isolation : public LabTest {
protected:
    void SetUp() override {
        LabTest::SetUp();
        ASSERT_EQ(lab({"add", "7"}).status, 0);
    }
    // What a command printed on router 7, standard error too.
    std::string on_router(const std::string& command) { return request(7, remote_process, command.c_str()).text; }
};

// A host process that lives for the test.
class HostSleeper {
public:
    HostSleeper() {
        char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("60"), nullptr};
        EXPECT_EQ(posix_spawnp(&pid_, "sleep", nullptr, nullptr, argv, nullptr), 0);
    }
    ~HostSleeper() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    bool alive() const { return waitpid(pid_, nullptr, WNOHANG) == 0; }
    std::string pid() const { return std::to_string(pid_); }

private:
    pid_t pid_ = -1;
};

TEST_F(Isolation, HostFilesStayUnwrittenWhateverTheMounts) {
    const std::string probe = "zv-probe-" + std::to_string(getpid());
    on_router("mount -o remount,rw / ; mount -o remount,rw /usr ; umount /usr ; mount -t tmpfs none /usr ; "
              "touch /usr/" + probe + " /usr/lib/" + probe + " /" + probe);
    for (const std::string where : {"/usr/", "/usr/lib/", "/"})
        EXPECT_FALSE(std::filesystem::exists(where + probe)) << where;
    EXPECT_EQ(on_router("touch /usr/" + probe + " 2>&1"), "touch: cannot touch '/usr/" + probe + "': Read-only file system");
}

TEST_F(Isolation, NothingOfTheHostButItsPrograms) {
    TempDir host;
    const std::string secret = host.write("secret", "host secret\n");
    chmod(secret.c_str(), 0600);
    const HostSleeper sleeper;
    const std::string path = secret.substr(1);
    // Straight, through the host's /proc, and through every /proc/<pid>/root.
    EXPECT_EQ(on_router("cat /" + path + " /proc/" + sleeper.pid() + "/root/" + path +
                        " 2>/dev/null; for p in /proc/[0-9]*; do cat $p/root/" + path + " 2>/dev/null; done; echo end"),
              "end");
    EXPECT_EQ(on_router("ls -A / | tr '\\n' ' '"), "bin dev etc lib lib32 lib64 proc run sbin tmp usr var ");
    for (const char* absent : {"/home", "/root", "/srv", "/opt", "/work", "/mnt", "/media"})
        EXPECT_EQ(on_router(std::string("ls ") + absent + " >/dev/null 2>&1 || echo absent"), "absent") << absent;
}

TEST_F(Isolation, OtherLabsAndThisLabsStoreOutOfReach) {
    TempDir other;
    ASSERT_EQ(run(bin("zvlab"), {"create"}, {"ZV_LAB_DIR=" + other.path()}).status, 0);
    EXPECT_EQ(on_router("find / -xdev -name 'lab.db*' 2>/dev/null; find / -name 'lab.db*' 2>/dev/null; echo end"),
              "end");
}

// Root in a router is not root of the host, even in a lab of root: a file
// the lab owner keeps to itself stays unread in the router's own /etc.
TEST_F(Isolation, RootInsideHoldsNoRightOverTheOwnersFiles) {
    const std::string file = dir.path() + "/routers/7/etc/owners";
    ASSERT_EQ(lab({"settings", "7", "probe", "KEY=value"}).status, 0);
    { std::ofstream(file) << "the owner's alone\n"; }
    chmod(file.c_str(), 0600);
    if (geteuid() == 0) {
        EXPECT_EQ(on_router("cat /etc/owners 2>&1"), "cat: /etc/owners: Permission denied");
        EXPECT_EQ(on_router("cat /etc/settings.probe"), "KEY=value") << "what the lab hands the router, it reads";
    } else {
        // An ordinary owner is root inside: the router's files are its own.
        EXPECT_EQ(on_router("cat /etc/owners"), "the owner's alone");
    }
    EXPECT_EQ(on_router("cat /proc/self/status | grep '^Uid'"), "Uid:\t0\t0\t0\t0");
}

TEST_F(Isolation, OnlyItsOwnProcesses) {
    const HostSleeper sleeper;
    EXPECT_EQ(on_router("ps -e -o comm="), "zvinit\nsh\nps");
    EXPECT_EQ(on_router("kill -9 " + sleeper.pid() + " 2>/dev/null || echo refused"), "refused");
    EXPECT_EQ(on_router("killall -9 sleep 2>/dev/null || echo none"), "none");
    EXPECT_TRUE(sleeper.alive());
}

// The host's pid of router 7's init: the child of the zvrouter this lab
// started for it (whose third argument is the router's root).
pid_t host_pid_of_init(const std::string& root) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string proc = entry.path().string();
        if (read_file(proc + "/comm") != "zvinit\n") continue;
        const std::string stat = read_file(proc + "/stat");
        const std::size_t after_name = stat.rfind(')');
        if (after_name == std::string::npos) continue;
        const int parent = std::atoi(stat.c_str() + after_name + 4);  // ") S <ppid>"
        std::string cmdline = read_file("/proc/" + std::to_string(parent) + "/cmdline");
        std::replace(cmdline.begin(), cmdline.end(), '\0', '\n');
        if (cmdline.find("\n" + root + "\n") != std::string::npos) return std::atoi(entry.path().filename().c_str());
    }
    return -1;
}

TEST_F(Isolation, InitHoldsNothingOfTheHost) {
    ASSERT_EQ(on_router("echo up"), "up");
    const pid_t init = host_pid_of_init(dir.path() + "/routers/7");
    ASSERT_GT(init, 0);
    const std::string fds = "/proc/" + std::to_string(init) + "/fd";
    std::error_code error;
    std::filesystem::directory_iterator listing(fds, error);
    if (geteuid() != 0) {
        // Not dumpable: not even the lab owner may look into it.
        EXPECT_EQ(error, std::errc::permission_denied) << fds;
        return;
    }
    ASSERT_FALSE(error) << error.message();
    for (const auto& fd : listing) {
        const std::string target = std::filesystem::read_symlink(fd.path(), error).string();
        SCOPED_TRACE(fd.path().string() + " -> " + target);
        // Its own oom_score_adj, in the router's /proc, which it lends each shell as it starts.
        EXPECT_TRUE(target == "/dev/null" || target.rfind("socket:", 0) == 0 || target.rfind("pipe:", 0) == 0 ||
                    target.rfind("anon_inode:", 0) == 0 || target == "/proc/1/oom_score_adj");
    }
}

TEST_F(Isolation, InitCannotBeTracedNorRobbed) {
    const std::string probe = install_probe(7);
    EXPECT_EQ(on_router(probe + " ptrace 1"), "ptrace: Operation not permitted");
    EXPECT_EQ(on_router(probe + " getfd 1 3"), "pidfd_getfd: Operation not permitted");
    EXPECT_EQ(on_router("ls /proc/1/fd 2>&1"), "ls: cannot open directory '/proc/1/fd': Permission denied");
    EXPECT_EQ(on_router("echo still"), "still") << "the router must go on serving";
}

// Every descriptor of the router's processes that the router may read:
// a job left behind, the request's shell, its output. Listed by the shell
// itself into a file, so that no other command of the request is starting
// (and opening its libraries) meanwhile.
TEST_F(Isolation, NoDescriptorLeadsOut) {
    ASSERT_EQ(on_router("sleep 60 >/dev/null 2>&1 & echo started"), "started");
    EXPECT_EQ(on_router("for f in /proc/[0-9]*/fd/*; do readlink $f; done >/tmp/links 2>/dev/null; "
                        "sed 's/\\[[0-9]*\\]$//' /tmp/links | sort -u"),
              "/dev/null\n/tmp/links\npipe:");
}

TEST_F(Isolation, NoHostProcessInSight) {
    const HostSleeper sleeper;
    const std::string pid = sleeper.pid();
    // By its pid in /proc, and below every directory a process of the router holds.
    EXPECT_EQ(on_router("[ -e /proc/" + pid + " ] && echo /proc; for d in /proc/[0-9]*/fd/* /proc/[0-9]*/cwd "
                        "/proc/[0-9]*/root; do [ -e $d/" + pid + "/cmdline ] && echo $d; done; echo end"),
              "end");
    EXPECT_EQ(on_router("grep -l zvlab[d] /proc/[0-9]*/cmdline /proc/[0-9]*/fd/*/[0-9]*/cmdline 2>/dev/null; echo end"),
              "end");
}

TEST_F(Isolation, ItsOwnLoopbackAlone) {
    // A service of the host on loopback that the router must not reach.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t size = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    const std::string port = std::to_string(ntohs(address.sin_port));
    EXPECT_EQ(on_router("curl -s -m 2 http://127.0.0.1:" + port + "/ >/dev/null; echo $?"), "7");  // refused
    fcntl(listener, F_SETFL, O_NONBLOCK);
    EXPECT_LT(accept(listener, nullptr, nullptr), 0) << "the router reached a host service";
    close(listener);

    const std::string address_added = "127.42.250." + std::to_string(getpid() % 250 + 1);
    EXPECT_EQ(on_router("ip addr add " + address_added + "/32 dev lo && ip -o addr show lo | grep -c " + address_added),
              "1");
    EXPECT_EQ(run("/bin/sh", {"-c", "ip -o addr show lo | grep -c " + address_added}).out, "0\n")
        << "the host's addresses changed";
    EXPECT_EQ(on_router("ping -c 1 -W 1 127.0.0.1 >/dev/null && echo answered"), "answered");
    // Beside its loopback, only the management interface the lab gave it.
    EXPECT_EQ(on_router("ip -o link | cut -d: -f2 | cut -d@ -f1 | tr -d ' \\n'"), "lomgmt0");
}

// The shell's descriptors are listed by a plain command, with no pipe and
// no redirection: while the shell sets up `ls | tr` it holds the pipe's
// read end, which ls sees whenever it runs before the shell has forked tr
// (on a loaded host), and for `ls >file` it holds the saved output.
TEST_F(Isolation, NoDescriptorOrVariableOfTheCaller) {
    const std::string log = dir.path() + "/caller.log";
    const Outcome got = run("/bin/sh", {"-c", "exec 7>>'" + log + "' 9>&1; ZV_SECRET=x " + bin("zv_remote") +
                                                  " 7 'echo injected >&7; echo injected >&9; ls -m /proc/$$/fd; env | sort | tr \"\\n\" \" \"'"},
                            {"ZV_LAB_DIR=" + dir.path()});
    EXPECT_EQ(got.out, "sh: 1: 7: Bad file descriptor\nsh: 1: 9: Bad file descriptor\n0, 1, 2\nHOME=/ LC_ALL=C PATH=/run/zarvel/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:"
                       "/sbin:/bin PWD=/ ZV_ROUTER=7 \n")
        << got.err;
    EXPECT_EQ(read_file(log), "");
}

TEST_F(Isolation, BoundedTmpProcessesAndMemory) {
    ASSERT_EQ(lab({"config", "router_tmp_size", "2"}).status, 0);
    ASSERT_EQ(lab({"config", "router_max_processes", "20"}).status, 0);
    ASSERT_EQ(lab({"config", "router_max_memory", "256"}).status, 0);
    EXPECT_EQ(on_router("head -c 3000000 /dev/zero > /tmp/big 2>/dev/null || echo full; du -k /tmp/big | cut -f1"),
              "full\n2048");
    // Twenty processes at the most: a shell that starts thirty background
    // sleeps is refused a fork on the way. Counted and ended by the shell
    // alone, which can fork no more then.
    std::string thirty;
    for (int i = 1; i <= 30; ++i) thirty += " " + std::to_string(i);
    EXPECT_EQ(on_router("sh -c 'for i in" + thirty + "; do sleep 5 & done' 2>/dev/null; set -- /proc/[0-9]*; "
                        "[ $# -le 20 ] && [ $# -ge 15 ] && echo bounded; kill -9 -1"),
              "bounded");
    EXPECT_EQ(on_router("ulimit -v"), "262144");
}

TEST_F(Isolation, RouterFilesAreTheOwnersAlone) {
    ASSERT_EQ(request(7, remote_process, "echo x > /var/data/made").result, 0);
    struct stat info {};
    ASSERT_EQ(stat((dir.path() + "/routers").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(info.st_uid, geteuid());
    ASSERT_EQ(stat((dir.path() + "/service").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((dir.path() + "/service/socket").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    if (geteuid() == 0) {  // another local user, for real
        const Outcome got = run("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "cat",
                                                     dir.path() + "/routers/7/var/data/made"});
        EXPECT_NE(got.status, 0);
        EXPECT_NE(got.err.find("Permission denied"), std::string::npos) << got.err;
    }
}

}  // namespace
}  // namespace zvtest

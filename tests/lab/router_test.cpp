// The remote command tools end to end, on simulated routers.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "lab_fixture.hpp"

namespace zvtest {
namespace {

// Runs the command tools against simulated router 7 and checks their output and status: status
// values, logs, captures, pings and killall. Tests go either through the command-line tools or
// through request(), which sends a shell command straight to the router. Two tests work from
// tables: one holds the expected bytes of the router's own programs, the other runs the same line
// in the host's shell and compares. Tests that need a second router add router 8 themselves.
class Router : public LabTest {
protected:
    void SetUp() override {
        LabTest::SetUp();
        ASSERT_EQ(lab({"add", "7"}).status, 0);
    }
    // The capture log as the host sees it, beneath the router's root; the tests read it directly
    // to compare it with what the tool printed.
    std::string log_file() const { return dir.path() + "/routers/7/var/data/tcpdump.log"; }
};

// (ppp is read from the mobile interface itself: network_test.cpp)
TEST_F(Router, StatusValueTheLabSet) {
    ASSERT_EQ(lab({"status", "7", "wan", "State", "up"}).status, 0);
    ASSERT_EQ(lab({"status", "7", "wan", "IP", "Unassigned"}).status, 0);
    ASSERT_EQ(lab({"status", "7", "wan", "IP", "10.64.0.2"}).status, 0);  // replaces the line

    // Asked for one key, the tool prints the bare value; asked for the category, it prints the
    // whole lines, parted by CR LF and without a closing line end. IP shows once, in its place
    // after State, as the second setting replaced the first.
    Outcome got = tool("zv_status", {"7", "wan", "IP"});
    EXPECT_EQ(got.out, "10.64.0.2");
    EXPECT_EQ(got.status, 0);
    got = tool("zv_status", {"7", "wan"});
    EXPECT_EQ(got.out, "State: up\r\nIP: 10.64.0.2");
    EXPECT_EQ(got.status, 0);
    got = tool("zv_status", {"7", "wifi"});  // the router knows no such category
    EXPECT_EQ(got.out, "");
    // Status 2 means the category is unknown; 3, below, means the category exists but has no such
    // key.
    EXPECT_EQ(got.status, 2);
    EXPECT_EQ(tool("zv_status", {"7", "wan", "Signal"}).status, 3);
}

TEST_F(Router, FilteredLogs) {
    ASSERT_EQ(lab({"log", "7", "slog", "dhcp: lease 10.0.0.9", "ntp: synced", "dhcp: renew"}).status, 0);
    ASSERT_EQ(lab({"log", "7", "dmesg", "usb 1-1: new device", "eth0: link up"}).status, 0);
    ASSERT_EQ(lab({"log", "7", "rlog", "login admin"}).status, 0);

    // The pattern keeps the matching lines in their order, and -n 1 below keeps the last line
    // only. A pattern that matches nothing ends with 3, the same as the empty log of router 8 at
    // the end.
    Outcome got = tool("zv_slog", {"-p", "dhcp", "7"});
    EXPECT_EQ(got.out, "dhcp: lease 10.0.0.9\r\ndhcp: renew");
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(tool("zv_slog", {"-n", "1", "7"}).out, "dhcp: renew");
    EXPECT_EQ(tool("zv_klog", {"-p", "eth0", "7"}).out, "eth0: link up");
    EXPECT_EQ(tool("zv_rlog", {"7"}).out, "login admin");
    EXPECT_EQ(tool("zv_slog", {"-p", "kernel", "7"}).status, 3);

    ASSERT_EQ(lab({"add", "8"}).status, 0);  // a router with empty logs
    got = tool("zv_rlog", {"8"});
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.status, 3);
}

// The router's own programs print what their shell scripts printed, and
// its grep what the host's prints, byte for byte, edge cases and errors
// included: each command's output (and its errors), then its exit status
// in brackets.
TEST_F(Router, ProgramsPrintAsTheirScriptsDid) {
    // One case: files prepares the router, the commands in run are executed one by one, and out is
    // everything they print.
    struct Row {
        const char* name;
        const char* files;  // made first, in a router whose /var/status is empty
        // The loop below cuts at each "; " without regard to quotes, so a command here must not
        // contain that pair of characters itself.
        const char* run;    // commands, "; " between them
        // The status follows the output directly. A last line without its line feed therefore
        // gives "IP: 1\r[0]", with the bracket on the same line. The final line end is missing
        // because the answer leaves it out.
        const char* out;
    };
    // The log and status programs end each line in a single CR LF, however many CRs closed it:
    // r\r\r\n becomes r\r\n, while a CR inside a line stays. A last line without a line feed gets
    // the CR only. For ppp, State and IP come from the interface wwan0, so the lab's own lines
    // starting with State: or IP: are dropped, but IPv: 3 is kept. The ppp lines pass through
    // grep, which ends the last one too and reports binary content instead of printing it.
    const Row rows[] = {
        {.name = "CategoryLinesEachEndInCrLf",
         .files = "printf 'a: b\\nc: d\\r\\n\\r\\n\\n x\\r\\ry\\r' > /var/status/wan",
         .run = "status -v wan",
         .out = "a: b\r\nc: d\r\n\r\n\r\n x\r\ry\r[0]"},
        {.name = "LastLineWithoutItsEnd",
         .files = "printf 'IP: 1' > /var/status/wan",
         .run = "status -v wan",
         .out = "IP: 1\r[0]"},
        {.name = "EmptyCategory",
         .files = ": > /var/status/wan",
         .run = "status -v wan",
         .out = "[0]"},
        {.name = "NulBytePassesThrough",
         .files = "printf 'a\\000b\\n' > /var/status/wan",
         .run = "status -v wan | od -An -c",
         .out = "   a  \\0   b  \\r  \\n\n[0]"},
        {.name = "LinkToACategory",
         .files = "printf 'x: 1\\n' > /var/status/wan; ln -s wan /var/status/lte",
         .run = "status lte",
         .out = "x: 1\r\n[0]"},
        {.name = "UnknownCategory",
         .files = "",
         .run = "status -v wifi",
         .out = "status: unknown category: wifi\n[1]"},
        {.name = "DirectoryIsNoCategory",
         .files = "mkdir /var/status/wifi",
         .run = "status -v wifi",
         .out = "status: unknown category: wifi\n[1]"},
        {.name = "NoCategoryGiven",
         .files = "",
         .run = "status -v",
         .out = "status: unknown category: \n[1]"},
        {.name = "HiddenOrBeneath",
         .files = "printf 'x\\n' > /var/status/.x",
         .run = "status -v .x; status -v ../status/wan",
         .out = "status: unknown category: .x\n[1]\nstatus: unknown category: ../status/wan\n[1]"},
        {.name = "EchoEscapesInTheName",
         .files = "",
         .run = "status -v 'x\\ny'; status -v 'cut\\cshort'; status -v '\\0101'",
         .out = "status: unknown category: x\ny\n[1]\nstatus: unknown category: cut[1]\nstatus: unknown category: A\n[1]"},
        {.name = "OddBytesInTheName",
         .files = "",
         .run = "status -v \"$(printf 'odd\\001\\377*?[')\"",
         .out = "status: unknown category: odd\001\377*?[\n[1]"},
        {.name = "OptionLikeCategory",
         .files = "printf 'v: 1\\n' > /var/status/-v",
         .run = "status -v -v",
         .out = "v: 1\r\n[0]"},
        {.name = "MobileDownWithTheLabsLines",
         .files = "printf 'State: up\\nIP: 9\\nState:x\\nIPv: 3\\n S: t\\r\\r\\n\\nlast' > /var/status/ppp",
         .run = "status -v ppp",
         .out = "State: down\r\nIP: Unassigned\r\nIPv: 3\r\n S: t\r\n\r\nlast\r\n[0]"},
        {.name = "MobileBinaryLines",
         .files = "printf 'bin\\000\\nfoo\\n' > /var/status/ppp",
         .run = "status -v ppp | od -An -c",
         .out = "grep: /var/status/ppp: binary file matches\n   S   t   a   t   e   :       d   o   w   n  \\r  \\n   I   P   :\n       U   n   a   s   s   i   g   n   e   d  \\r  \\n\n[0]"},
        {.name = "MobileUpFirstAddress",
         .files = "ip link add wwan0 type veth peer name wwp; ip addr add 10.64.0.3 peer 10.64.0.9 dev wwan0; ip addr add 10.64.0.2/32 dev wwan0",
         .run = "status -v ppp",
         .out = "State: up\r\nIP: 10.64.0.3\r\n[0]"},
        {.name = "MobileUpLabelledAddress",
         .files = "ip link add wwan0 type veth peer name wwp; ip addr add 10.1.2.3/24 dev wwan0 label wwan0:1",
         .run = "status -v ppp",
         .out = "State: up\r\nIP: 10.1.2.3\r\n[0]"},
        {.name = "KernelLogMissing",
         .files = "rm -f /var/log/kernel",
         .run = "dmesg",
         .out = "[0]"},
        {.name = "KernelAndRemoteLogs",
         .files = "printf 'k1\\r\\nk2\\n\\nk3' > /var/log/kernel; printf 'r\\r\\r\\n' > /var/log/rlog",
         .run = "dmesg; rlog",
         .out = "k1\r\nk2\r\n\r\nk3\r[0]\nr\r\n[0]"},
        {.name = "SystemLogLastLines",
         .files = "printf 'a\\nb\\r\\nc' > /var/log/messages",
         .run = "slog -n 2; slog -n 0; slog -n 007; slog",
         .out = "b\r\nc\r[0]\n[0]\na\r\nb\r\nc\r[0]\na\r\nb\r\nc\r[0]"},
        {.name = "SettingsSearchEveryLineWithTheKey",
         .files = "printf 'LAN_IP=1\\nLAN_IPX=2\\r\\n#LAN_IP=3\\nlast LAN_IP=9' > /etc/settings.lan",
         .run = "grep -e 'LAN_IP=' '/etc//settings.lan'",
         .out = "LAN_IP=1\n#LAN_IP=3\nlast LAN_IP=9\n[0]"},
        {.name = "SettingsSearchEscapedKey",
         .files = "printf 'A.B_X*[Y]=v\\nAxB_X*[Y]=w\\n' > /etc/settings.lan",
         .run = "grep -e 'A\\.B_X\\*\\[Y\\]=' /etc/settings.lan; grep -e 'LAN_IP=' /etc/settings.lan",
         .out = "A.B_X*[Y]=v\n[0]\n[1]"},
        {.name = "SettingsSearchNoFile",
         .files = "",
         .run = "grep -e 'LAN_IP=' '/etc//settings.wan'; grep -e 'LAN_IP=' /etc",
         .out = "grep: /etc//settings.wan: No such file or directory\n[2]\ngrep: /etc: Is a directory\n[2]"},
        {.name = "SettingsSearchBinaryFile",
         .files = "printf 'a\\000\\nLAN_IP=1\\n' > /etc/settings.lan",
         .run = "grep -e 'LAN_IP=' /etc/settings.lan",
         .out = "grep: /etc/settings.lan: binary file matches\n[0]"},
        {.name = "OtherSearchesAreTheHostsGrep",
         .files = "printf 'LAN_IP=1\\nLXN\\n' > /etc/settings.lan",
         .run = "grep -c -e LAN_IP= /etc/settings.lan; grep -e 'L.N' /etc/settings.lan; grep -e LAN_IP= - </dev/null",
         .out = "1\n[0]\nLAN_IP=1\nLXN\n[0]\n[1]"},
        {.name = "SearchInAnotherLocaleIsTheHostsGrep",
         .files = "export LC_ALL=C.UTF-8; printf 'LAN_IP=\\303\\n' > /etc/settings.lan",
         .run = "grep -e 'LAN_IP=' /etc/settings.lan",
         .out = "grep: /etc/settings.lan: binary file matches\n[0]"},
        {.name = "SystemLogOddCounts",
         .files = "printf 'a\\nb\\n\\n' > /var/log/messages",
         .run = "slog -n 1; slog -n abc; slog -n; slog -n +2; slog -x 1",
         .out = "\r\n[0]\ntail: invalid number of lines: 'abc'\n[0]\ntail: invalid number of lines: ''\n[0]\nb\r\n\r\n[0]\na\r\nb\r\n\r\n[0]"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // All rows share router 7, so each starts by clearing what earlier ones left. The glob
        // skips hidden files, hence .x by name, and deleting wwan0 removes its veth peer wwp too.
        // /etc and /var/log are not cleared: a row must write the files it reads there. A row
        // without preparation gets ":", since nothing between two semicolons is a syntax error.
        std::string command = "mkdir -p /var/status /var/log; rm -rf /var/status/* /var/status/.x; "
                              "ip link del wwan0 2>/dev/null; " + std::string(*row.files ? row.files : ":") + "; ";
        const std::string run = row.run;
        // Cuts run into its commands. For "dmesg; rlog", 11 characters long, the first round finds
        // the separator at 5 and takes dmesg, and the next starts at 7. No further separator is
        // found, so the end becomes 11; then the position is 13 and the loop stops.
        for (std::size_t at = 0; at <= run.size();) {
            const std::size_t end = std::min(run.find("; ", at), run.size());
            // In a pipeline the redirection and the status belong to the last command only. The
            // complaint of grep in MobileBinaryLines therefore does not pass through od and
            // appears as plain text.
            command += run.substr(at, end - at) + " 2>&1; echo \"[$?]\"; ";
            at = end + 2;
        }
        // Preparation and commands go in one request and so run in one shell, which is how the
        // LC_ALL exported by one row reaches its grep.
        const Answer got = request(7, remote_process, command.c_str());
        // The last command is an echo, so anything but 0 means the request itself went wrong, not
        // a command of the row.
        EXPECT_EQ(got.result, 0) << got.text;
        EXPECT_EQ(got.text, row.out);
    }
}

// The router runs each command with its own build of the host's shell:
// what a command prints and its status are what the host's `sh -c` gives,
// errors and edge cases of the shell itself included. Each case runs with
// its errors on standard output, then its exit status in brackets.
TEST_F(Router, ShellAnswersAsTheHostsShell) {
    // No output is written down here: the host's shell supplies it at run time. A case must
    // therefore print nothing that differs between host and router, such as a process number or
    // the host name.
    const char* const cases[] = {
        "nosuch",
        "if",
        "echo $((2 ** 3))",
        "exit 300",
        "/etc",
        "cat </nonexist",
        "exec 9</nonexist",
        "cd /nonexist",
        "set -u; echo $unset",
        "ls /nonexist",
        "printf '%5.2f|%e|%g|%x|%o|%c|%10s|%-3d|\\n' 3.14159 12345.678 0.0001 255 8 xyz ab 7",
        "printf '%d\\n' abc; printf '%b' 'x\\101\\n'; printf '%q' x",
        "echo $((1 << 40)) $((7 / 2)) $((-7 % 3)) $((0x1f)) $((1 / 0))",
        "echo 'a\\tb\\c'; echo -e x; echo -n y",
        "kill -l 9; kill -l 15; kill -l 130; kill -l 99",
        "x=$(printf 'a\\nb\\n\\n'); printf '[%s]' \"$x\"",
        "unset v; echo ${v-unset} ${v:=d} $v ${#v} ${v%d}e",
        "case ab in a*) echo y;; esac; case '[' in \\[) echo bracket;; esac; echo /nonexist*",
        "f() { return 3; }; f; echo $?; test 1 -eq a; [ -z '' ] && echo empty",
        "trap 'echo bye' EXIT; exit 4",
        "sleep 5 & kill -9 $!; wait $!; echo $?",
        "read -r a b </dev/null; echo $? \"$a\"; type cd echo ls; command -v exit",
    };
    for (const char* const code : cases) {
        SCOPED_TRACE(code);
        // The parentheses make a subshell, so a case that exits or aborts the shell ends only
        // that, and the echo still reports its status: exit 300 shows as [44], being 300 modulo
        // 256. A case that cannot be parsed, such as a lone if, spoils the whole line, and no
        // bracket is printed.
        const std::string command = std::string("(") + code + ") 2>&1; echo \"[$?]\"";
        // The environment is fixed, so the caller's language and search path cannot change the
        // messages.
        const Outcome host = run("/bin/sh", {"-c", command}, {"LC_ALL=C", "PATH=/usr/bin:/bin"});
        const Answer got = request(7, remote_process, command.c_str());
        EXPECT_EQ(got.result, host.status);
        // The answer comes without its closing line end, which is put back before comparing.
        EXPECT_EQ(got.text + "\n", host.out + host.err);  // only a command that cannot be read errs outside
    }
}

// What the router sends on its LAN, to a neighbour that never answers.
TEST_F(Router, CaptureStartedStoppedAndRead) {
    ASSERT_EQ(lab({"interface", "7", "1", "eth0", "192.168.1.1", "lan"}).status, 0);
    // The fixed neighbour entry spares the router an ARP query that nobody would answer; without
    // it no echo request would leave eth0. Forty pings 0.1 seconds apart last about four seconds,
    // longer than the two-second capture.
    ASSERT_EQ(tool("zv_remote", {"7", "ip neigh replace 192.168.1.20 lladdr 02:00:00:00:00:14 dev eth0 && "
                                      "ping -c 40 -i 0.1 192.168.1.20 >/dev/null 2>&1 &"}).status, 0);
    const Outcome got = tool("zv_tcpdump", {"-t", "2", "-i", "eth0", "7", "icmp and host 192.168.1.20"});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.err, "");
    EXPECT_NE(got.out.find("192.168.1.1 > 192.168.1.20: ICMP echo request"), std::string::npos) << got.out;
    // A search from position 0 that returns 0 means "starts with". The log may hold more than the
    // tool printed, as packets can still arrive until tcpdump has ended.
    EXPECT_EQ(read_file(log_file()).rfind(got.out + "\n", 0), 0u);
    // The capture was stopped (tcpdump takes a moment to end).
    EXPECT_EQ(tool("zv_remote", {"7", "for i in $(seq 100); do killall -0 tcpdump 2>/dev/null || exit 0; "
                                      "sleep 0.1; done; exit 1"}).status, 0);
}

TEST_F(Router, CaptureModes) {
    ASSERT_EQ(lab({"interface", "7", "1", "eth0", "192.168.1.1", "lan"}).status, 0);
    // Sixty pings last about six seconds, so that traffic is there for the captures that follow.
    ASSERT_EQ(tool("zv_remote", {"7", "ip neigh replace 192.168.1.20 lladdr 02:00:00:00:00:14 dev eth0 && "
                                      "ping -c 60 -i 0.1 192.168.1.20 >/dev/null 2>&1 &"}).status, 0);
    // With -b the capture runs its second and fills the log, but the tool prints nothing.
    Outcome got = tool("zv_tcpdump", {"-b", "-t", "1", "-i", "eth0", "7", "icmp"});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, "");
    // Kept now, because the next capture overwrites the log and the -r run is compared with this
    // text.
    const std::string captured = read_file(log_file());
    EXPECT_NE(captured.find("ICMP echo request"), std::string::npos) << captured;

    got = tool("zv_tcpdump", {"-r", "7"});  // the log of the capture before
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(captured.rfind(got.out + "\n", 0), 0u);

    got = tool("zv_tcpdump", {"-q", "-t", "1", "-i", "eth0", "7", "tcp"});  // nothing of the kind crosses
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, "");
    // No ICMP line left proves that the quiet capture began a new log instead of adding to the old
    // one.
    EXPECT_EQ(read_file(log_file()).find("ICMP"), std::string::npos);

    // Router 8 has its own, still missing log; the captures of router 7 must not show through.
    ASSERT_EQ(lab({"add", "8"}).status, 0);  // never captured
    got = tool("zv_tcpdump", {"-r", "8"});
    EXPECT_EQ(got.err, "File with tcpdump log is not found.\n");
    EXPECT_EQ(got.status, 1);
}

TEST_F(Router, BackgroundPingReturnsWhileItRuns) {
    ASSERT_EQ(tool("zv_remote", {"7", "ping -c 1 -W 1 127.0.0.1 >/dev/null"}).status, 0) << "ping works in every router";
    // Sixty requests at the usual one per second take about a minute, so the killall below can
    // only find the ping if the tool did not wait for it.
    const Outcome got = tool("zv_pingb", {"-c", "60", "7", "127.0.0.1"});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "");
    // It returned long before sixty echo requests: the ping is still there.
    EXPECT_EQ(tool("zv_remote", {"7", "killall ping"}).status, 0);
}

// A process of the control host that shares the name.
class HostProcess {
public:
    // Runs a copy of sleep under the wanted name, because the kernel names a process after the
    // file it executes. It ends by itself after 60 seconds at the latest.
    HostProcess(const TempDir& dir, const std::string& name) {
        const std::string program = dir.path() + "/" + name;
        std::filesystem::copy_file("/bin/sleep", program);
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        char* argv[] = {const_cast<char*>(name.c_str()), const_cast<char*>("60"), nullptr};
        EXPECT_EQ(posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, nullptr), 0);
    }
    // The wait collects the killed child, which would otherwise stay in the process table as a
    // zombie.
    ~HostProcess() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    // With WNOHANG the call returns 0 while the child still runs. Once the child has ended it
    // returns the child's number instead, and collects it.
    bool alive() const { return waitpid(pid_, nullptr, WNOHANG) == 0; }

private:
    pid_t pid_ = -1;
};

TEST_F(Router, KillallEndsOnlyTheRoutersOwnProcesses) {
    // Declared before the process, so it is destroyed after it: the directory with the program
    // outlives the process run from it.
    TempDir host;
    const HostProcess bystander(host, "tcpdump");
    ASSERT_EQ(lab({"add", "8"}).status, 0);
    // Three processes named tcpdump now run: one in each router and one on the host. Only that of
    // router 7 may end.
    for (const char* router : {"7", "8"})
        ASSERT_EQ(tool("zv_remote", {router, "tcpdump > /dev/null 2>&1 &"}).status, 0);

    Outcome got = tool("zv_remote", {"7", "killall tcpdump"});
    EXPECT_EQ(got.status, 0) << got.out;
    // The pause gives the killed process time to disappear; the second killall must then find
    // none, although the two others still run.
    got = tool("zv_remote", {"7", "sleep 0.3; killall tcpdump"});
    EXPECT_EQ(got.out, "tcpdump: no process found\n");
    EXPECT_EQ(got.status, 1);
    EXPECT_TRUE(bystander.alive());
    EXPECT_EQ(tool("zv_remote", {"8", "killall tcpdump"}).status, 0) << "router 8's capture must have lived on";
}

// A program's name is cut to 15 characters in the kernel's process table;
// killall still finds it by its whole name, and by no other.
TEST_F(Router, KillallMatchesNamesBeyondFifteenCharacters) {
    // The kernel keeps only "capture-worker-" of this name, and of the other name tried below, so
    // the two look alike in its table.
    ASSERT_EQ(tool("zv_remote", {"7", "cp /bin/sleep /tmp/capture-worker-long-name && "
                                      "/tmp/capture-worker-long-name 300 >/dev/null 2>&1 &"})
                  .status,
              0);
    // The wrong name goes first: the process must survive it for the right name to find it
    // afterwards.
    EXPECT_EQ(tool("zv_remote", {"7", "killall capture-worker-long-other"}).status, 1);
    EXPECT_EQ(tool("zv_remote", {"7", "killall capture-worker-long-name"}).status, 0);
}

}  // namespace
}  // namespace zvtest

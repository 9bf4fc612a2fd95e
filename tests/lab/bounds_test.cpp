// What a simulated router may take of the control host, bounded for the
// router as a whole: its memory (memfd and tmpfs files included) and its
// processes through its cgroup, its files on disk, and its inotify
// instances.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include "cgroup.hpp"
#include "lab_fixture.hpp"

namespace zvtest {
namespace {

class Bounds : public LabTest {
protected:
    void SetUp() override {
        LabTest::SetUp();
        ASSERT_EQ(lab({"add", "7"}).status, 0);
    }
};

constexpr char kOutOfMemory[] =
    "router 7 stopped during the request: its processes needed more memory than router_total_memory (64 MiB)";

// A memory file counts in no process's address space: only the router's
// cgroup bounds it, so where the lab can have none (an ordinary user's lab
// with no delegated cgroup) there is no such bound to test.
TEST_F(Bounds, MemoryFilesOfTheRouterTogether) {
    if (const std::string why = lab::router::Cgroup::unavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(lab({"config", "router_total_memory", "64"}).status, 0);
    const std::string probe = install_probe(7);
    const Answer small = request(7, remote_process, (probe + " memfd 16").c_str());
    EXPECT_EQ(small.text, "memfd: 16 MiB");
    EXPECT_EQ(small.result, 0);
    // Four times the bound, far below each process's own (1024 MiB): the
    // router is stopped, and its next request starts it afresh.
    const Answer big = request(7, remote_process, (probe + " memfd 256").c_str());
    EXPECT_EQ(big.text, kOutOfMemory);
    EXPECT_LT(big.result, 0);
    EXPECT_EQ(request(7, remote_process, "echo serving").text, "serving");
}

// The pages of the router's /tmp outlive their writer: a /tmp that may
// grow larger than the router's memory goes with the router.
TEST_F(Bounds, TmpBeyondTheMemoryOfTheRouter) {
    if (const std::string why = lab::router::Cgroup::unavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(lab({"config", "router_total_memory", "64"}).status, 0);
    ASSERT_EQ(lab({"config", "router_tmp_size", "512"}).status, 0);
    EXPECT_EQ(request(7, remote_process, "head -c 256M /dev/zero > /tmp/big && echo written").text, kOutOfMemory);
    EXPECT_EQ(request(7, remote_process, "ls /tmp").text, "");
}

// Another mount of /sys shows the same cgroups: the routers' stand in the
// canonical one, and the other can be unmounted while they run.
TEST_F(Bounds, CgroupOfTheCanonicalMountOnly) {
    if (geteuid() != 0) GTEST_SKIP() << "only root may mount /sys elsewhere";
    if (const std::string why = lab::router::Cgroup::unavailable(); !why.empty()) GTEST_SKIP() << why;
    const TempDir elsewhere;
    // In a mount namespace of this thread alone, which the service and the
    // routers it starts share: nothing of it reaches the host's mounts.
    std::thread([&] {
        ASSERT_EQ(unshare(CLONE_NEWNS), 0) << std::strerror(errno);
        ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
        ASSERT_EQ(mount("/sys", elsewhere.path().c_str(), nullptr, MS_BIND | MS_REC, nullptr), 0)
            << std::strerror(errno);
        ASSERT_EQ(lab({"service", "stop"}).status, 0);
        ASSERT_EQ(request(7, remote_process, "echo started").text, "started");
        const Outcome unmounted = run("/usr/bin/umount", {"-R", elsewhere.path()});
        EXPECT_EQ(unmounted.status, 0) << unmounted.err;
        EXPECT_EQ(request(7, remote_process, "echo serving").text, "serving");
    }).join();
}

// What the files below `path` hold, as the host sees them: their length,
// or with `blocks` what they take of the disk.
std::uintmax_t bytes_under(const std::string& path, bool blocks = false) {
    std::uintmax_t bytes = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
        struct stat info {};
        if (lstat(entry.path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        bytes += blocks ? static_cast<std::uintmax_t>(info.st_blocks) * 512 : static_cast<std::uintmax_t>(info.st_size);
    }
    return bytes;
}

// In a lab of root a router's files are on a disk of their own, which the
// kernel bounds as they are written; in an ordinary user's they are
// counted as they change.
bool own_disk() { return geteuid() == 0; }

class RootBounds : public Bounds {
protected:
    void SetUp() override {
        Bounds::SetUp();
        ASSERT_EQ(lab({"config", "router_root_size", std::to_string(bound_mib)}).status, 0);
        // Not the bound of any case: how long a broken bound may let a
        // request run before the test fails.
        ASSERT_EQ(lab({"config", "request_timeout", "120"}).status, 0);
    }
    std::string root() const { return dir.path() + "/routers/7"; }
    std::uintmax_t held(bool blocks = false) const {
        return bytes_under(root() + "/etc", blocks) + bytes_under(root() + "/var", blocks);
    }
    long bound_mib = 16;
};

constexpr char kStopped[] = "router 7 stopped during the request: its /etc and /var hold ";
constexpr char kNoSpace[] = "No space left on device";

// Each line of `text` but the last says the disk is full, and the last is `last`.
void expect_no_space(const std::string& text, const std::string& last) {
    std::istringstream lines(text);
    std::vector<std::string> all;
    for (std::string line; std::getline(lines, line);) all.push_back(line);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back(), last) << text;
    all.pop_back();
    EXPECT_FALSE(all.empty()) << text;
    for (const std::string& line : all) EXPECT_NE(line.find(kNoSpace), std::string::npos) << "[" << line << "]";
}

class WriteBounds : public RootBounds {
protected:
    void SetUp() override {
        bound_mib = 64;
        RootBounds::SetUp();
    }
};

// However many write at once, and however much one writes: on a disk of
// its own, the router's files on the host never take more than the bound
// by a block, its writers see the disk full and it serves on; counted, it
// is stopped once the count sees its files past the bound.
TEST_F(WriteBounds, ManyWritersAtOnce) {
    const struct {
        const char* name;
        const char* command;
    } cases[] = {
        // Each writer's errors whole, after them all.
        {.name = "a hundred fallocates at once",
         .command = "for i in $(seq 100); do fallocate -l 60M /var/data/f$i 2>/tmp/e$i & done; "
                    "wait; cat /tmp/e*"},
        {.name = "a hundred writers at once",
         .command = "for i in $(seq 100); do head -c 60M /dev/zero > /var/data/w$i 2>/tmp/e$i & done; "
                    "wait; cat /tmp/e*"},
        {.name = "one large write",
         .command = "head -c 60M /dev/zero > /var/data/a; head -c 60M /dev/zero > /var/data/b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Counted, the request waits to be stopped.
        const std::string command =
            std::string(c.command) + "; echo ended" + (own_disk() ? "" : "; while :; do sleep 0.1; done");
        const Answer answer = request(7, remote_process, command.c_str());
        if (own_disk()) {
            expect_no_space(answer.text, "ended");
            EXPECT_EQ(answer.result, 0);
            EXPECT_LE(held(true), (static_cast<std::uintmax_t>(bound_mib) << 20) + 4096);
            EXPECT_EQ(request(7, remote_process, "rm -f /var/data/* /tmp/e* && echo serving").text, "serving");
        } else {
            EXPECT_EQ(answer.text.rfind(kStopped, 0), 0u) << answer.text;
            EXPECT_LT(answer.result, 0);
            // Past the bound by what each writer wrote before the count saw it, no more.
            EXPECT_LE(held(true), (100u * 60 + bound_mib) << 20);
            for (const auto& entry : std::filesystem::directory_iterator(root() + "/var/data"))
                std::filesystem::remove(entry.path());
        }
    }
}

// Counted, sixty-four files of a MiB each: the router is stopped on the
// way, and it is not started again while its files are more than the
// bound. On a disk of its own, the writes stop at the bound and it serves.
TEST_F(RootBounds, FilesTogetherStopTheRouter) {
    const std::string fill =
        "i=0; while [ $i -lt 64 ] && head -c 1M /dev/zero > /var/data/fill$i; do i=$((i+1)); done; echo wrote $i";
    if (own_disk()) {
        const Answer filled = request(7, remote_process, fill.c_str());
        EXPECT_EQ(filled.result, 0);
        EXPECT_EQ(filled.text.rfind("head: error writing 'standard output': No space left on device\nwrote ", 0), 0u)
            << filled.text;
        EXPECT_LE(held(true), 16u << 20);
        EXPECT_EQ(request(7, remote_process, "echo started").text, "started");
        return;
    }
    const Answer filled = request(7, remote_process, (fill + "; while :; do sleep 0.1; done").c_str());
    EXPECT_LT(filled.result, 0);
    EXPECT_EQ(filled.text.rfind(kStopped, 0), 0u) << filled.text;
    EXPECT_NE(filled.text.find(", more than router_root_size (16 MiB)"), std::string::npos) << filled.text;
    // Past the bound by what it wrote while it was being counted, no more.
    EXPECT_LT(held(), 32u << 20);

    const Answer refused = request(7, remote_process, "echo started");
    EXPECT_LT(refused.result, 0);
    EXPECT_EQ(refused.text.rfind("simulated router 7 could not be started: its /etc and /var hold ", 0), 0u)
        << refused.text;
    for (const auto& entry : std::filesystem::directory_iterator(root() + "/var/data"))
        if (entry.path().filename().string().rfind("fill", 0) == 0) std::filesystem::remove(entry.path());
    EXPECT_EQ(request(7, remote_process, "echo started").text, "started");
}

// One file alone is held to the bound as it is written.
TEST_F(RootBounds, NoFileLargerThanTheBound) {
    request(7, remote_process, "head -c 20M /dev/zero > /var/data/big");
    EXPECT_LE(std::filesystem::file_size(root() + "/var/data/big"), 16u << 20);
}

// A file removed while a process holds it open takes its room still.
TEST_F(RootBounds, FilesHeldOpenButNamedNoMore) {
    ASSERT_EQ(request(7, remote_process,
                      "sh -c 'exec 3>/var/data/held; rm /var/data/held; head -c 10M /dev/zero >&3; "
                      "touch /var/data/full; sleep 600' >/dev/null 2>&1 & echo holding")
                  .text,
              "holding");
    const std::string named =
        "while [ ! -e /var/data/full ]; do sleep 0.1; done; head -c 10M /dev/zero > /var/data/named";
    if (own_disk()) {
        expect_no_space(request(7, remote_process, (named + "; echo ended").c_str()).text, "ended");
        EXPECT_LT(std::filesystem::file_size(root() + "/var/data/named"), 6u << 20);
        return;
    }
    const Answer grown = request(7, remote_process, (named + "; while :; do sleep 0.1; done").c_str());
    EXPECT_EQ(grown.text.rfind(kStopped, 0), 0u) << grown.text;
    EXPECT_LT(held(), 16u << 20) << "what the host sees by name";
}

// A router's disk holds what its files were before it had one, and takes
// a new router_root_size with its next start: larger, or smaller while
// its files fit.
TEST_F(RootBounds, DiskMadeOfTheFilesAndResized) {
    if (!own_disk()) GTEST_SKIP() << "an ordinary user's lab keeps plain directories";
    const auto owner = [&](const std::string& path) {
        struct stat info {};
        return lstat((root() + path).c_str(), &info) == 0 ? info.st_uid : 0;
    };
    ASSERT_EQ(lab({"settings", "7", "probe", "KEY=value"}).status, 0);
    EXPECT_EQ(request(7, remote_process, "cat /etc/settings.probe").text, "KEY=value");
    // The router's own id, once its service has taken the lab's range.
    const uid_t router = owner("/etc/settings.probe");
    EXPECT_NE(router, 0u);
    EXPECT_EQ(std::filesystem::file_size(root() + "/disk"), 16u << 20);
    EXPECT_EQ(owner("/etc/settings.probe"), router);
    EXPECT_EQ(owner("/var/data"), router);
    // Random bytes, which a copy cannot leave out as it may zeros.
    ASSERT_EQ(request(7, remote_process, "head -c 8M /dev/urandom > /var/data/eight && echo written").text, "written");
    ASSERT_EQ(lab({"config", "router_root_size", "32"}).status, 0);
    lab({"reboot", "7", "--down", "0"});
    EXPECT_EQ(
        request(7, remote_process, "head -c 16M /dev/urandom > /var/data/sixteen && cat /etc/settings.probe").text,
        "KEY=value");
    EXPECT_EQ(std::filesystem::file_size(root() + "/disk"), 32u << 20);
    EXPECT_EQ(owner("/var/data/sixteen"), router);

    ASSERT_EQ(lab({"config", "router_root_size", "8"}).status, 0);
    lab({"reboot", "7", "--down", "0"});
    const Answer refused = request(7, remote_process, "echo started");
    EXPECT_EQ(refused.text,
              "simulated router 7 could not be started: its /etc and /var hold more than router_root_size (8 MiB)");
    EXPECT_EQ(std::filesystem::file_size(root() + "/disk"), 32u << 20);
    EXPECT_EQ(lab({"settings", "7"}).out, "probe\n") << "mounted still, for the lab to read";

    ASSERT_EQ(lab({"config", "router_root_size", "32"}).status, 0);
    EXPECT_EQ(request(7, remote_process, "rm /var/data/sixteen && cat /etc/settings.probe").text, "KEY=value");
    ASSERT_EQ(lab({"config", "router_root_size", "16"}).status, 0);
    lab({"reboot", "7", "--down", "0"});
    EXPECT_EQ(request(7, remote_process, "ls /var/data; cmp /var/data/eight /var/data/eight && echo same").text,
              "eight\nsame");
    EXPECT_EQ(std::filesystem::file_size(root() + "/disk"), 16u << 20);
}

// The disk stays mounted for the lab's programs while the router is
// stopped, until the lab's service is stopped (for the lab to be copied or
// removed whole); unmounted, it is mounted again as the lab opens the
// router's root, the very file system a running router writes; a removed
// router leaves no mount behind.
TEST_F(RootBounds, DiskWhereTheLabLooks) {
    if (!own_disk()) GTEST_SKIP() << "an ordinary user's lab keeps plain directories";
    ASSERT_EQ(lab({"settings", "7", "probe", "KEY=value"}).status, 0);
    ASSERT_EQ(request(7, remote_process, "echo started").text, "started");
    const std::vector<std::string> disk = {root() + "/etc", root() + "/var"};
    EXPECT_EQ(mounts_under(root()), disk);
    for (const std::string& point : disk) ASSERT_EQ(umount2(point.c_str(), MNT_DETACH), 0) << point;
    EXPECT_EQ(lab({"settings", "7"}).out, "probe\n");
    EXPECT_EQ(mounts_under(root()), disk);
    ASSERT_EQ(request(7, remote_process, "echo seen > /var/data/seen && echo written").text, "written");
    EXPECT_EQ(read_file(root() + "/var/data/seen"), "seen\n");

    ASSERT_EQ(lab({"stop", "7"}).status, 0);
    EXPECT_EQ(mounts_under(root()), disk);
    EXPECT_EQ(read_file(root() + "/etc/settings.probe"), "KEY=value\n");
    ASSERT_EQ(lab({"service", "stop"}).status, 0);
    EXPECT_EQ(mounts_under(root()), std::vector<std::string>{});
    EXPECT_EQ(lab({"settings", "7"}).out, "probe\n");
    EXPECT_EQ(mounts_under(root()), disk);
    ASSERT_EQ(lab({"remove", "7"}).status, 0);
    EXPECT_EQ(mounts_under(root()), std::vector<std::string>{});
    EXPECT_FALSE(std::filesystem::exists(root()));
}

// A router's inotify instances are bounded for it alone, not shared with
// its owner's: one that opens all it can leaves the other routers of the
// lab, and in a lab of root another lab's router of the same id, their
// own to start with (its files' watch among them).
TEST_F(Bounds, InotifyInstancesOfOneRouterAlone) {
    ASSERT_EQ(lab({"add", "8"}).status, 0);
    const std::string hog = install_probe(7) + " inotify 5000";
    EXPECT_EQ(request(7, remote_process, hog.c_str()).text, "inotify: 64, then Too many open files");
    EXPECT_EQ(request(8, remote_process, "echo started").text, "started");
    if (geteuid() != 0) return;
    TempDir other;
    const std::vector<std::string> env = {"ZV_LAB_DIR=" + other.path()};
    ASSERT_EQ(run(bin("zvlab"), {"create"}, env).status, 0);
    ASSERT_EQ(run(bin("zvlab"), {"add", "7"}, env).status, 0);
    EXPECT_EQ(run(bin("zv_remote"), {"7", "echo started"}, env).out, "started\n");
    EXPECT_EQ(run(bin("zvlab"), {"service", "stop"}, env).status, 0);
}

}  // namespace
}  // namespace zvtest

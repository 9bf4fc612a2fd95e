// What a simulated router may take of the control host, bounded for the
// router as a whole: its memory (memfd and tmpfs files included) and its
// processes through its cgroup, and its files on disk.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <thread>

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

// What the files below `path` hold, as the host sees them.
std::uintmax_t bytes_under(const std::string& path) {
    std::uintmax_t bytes = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path))
        if (entry.is_regular_file() && !entry.is_symlink()) bytes += entry.file_size();
    return bytes;
}

class RootBounds : public Bounds {
protected:
    void SetUp() override {
        Bounds::SetUp();
        ASSERT_EQ(lab({"config", "router_root_size", "16"}).status, 0);
        // Not the bound of any case: how long a broken bound may let a
        // request run before the test fails.
        ASSERT_EQ(lab({"config", "request_timeout", "120"}).status, 0);
    }
    std::string root() const { return dir.path() + "/routers/7"; }
    std::uintmax_t held() const { return bytes_under(root() + "/etc") + bytes_under(root() + "/var"); }
};

constexpr char kStopped[] = "router 7 stopped during the request: its /etc and /var hold ";

// Sixty-four files of a MiB each: the router is stopped on the way, and it
// is not started again while its files are more than the bound.
TEST_F(RootBounds, FilesTogetherStopTheRouter) {
    const Answer filled = request(7, remote_process,
                                  "i=0; while [ $i -lt 64 ] && head -c 1M /dev/zero > /var/data/fill$i; do i=$((i+1)); "
                                  "done; echo wrote $i; while :; do sleep 0.1; done");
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
                      "sh -c 'exec 3>/var/data/held; rm /var/data/held; head -c 10M /dev/zero >&3; sleep 600' "
                      ">/dev/null 2>&1 & echo holding")
                  .text,
              "holding");
    const Answer grown =
        request(7, remote_process, "head -c 10M /dev/zero > /var/data/named; while :; do sleep 0.1; done");
    EXPECT_EQ(grown.text.rfind(kStopped, 0), 0u) << grown.text;
    EXPECT_LT(held(), 16u << 20) << "what the host sees by name";
}

}  // namespace
}  // namespace zvtest

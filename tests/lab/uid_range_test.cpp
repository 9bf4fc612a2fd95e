// The uids a lab of root runs its routers as: a range of the lab's own,
// which no other lab of root on this machine shares, that lasts from one
// start of the service to the next, and into which the files of a lab
// from before ranges were kept (or copied from another lab) move.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "harness.hpp"
#include "sqlite_file.hpp"

namespace zvtest {
namespace {

constexpr uid_t kRouterUidBase = 1200000000;  // router_uid_base's default

class UidRanges : public testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "an ordinary user's lab runs every router as the user's own uid: it takes no range";
    }
    void TearDown() override {
        for (const TempDir& dir : labs) run(bin("zvlab"), {"service", "stop"}, {"ZV_LAB_DIR=" + dir.path()});
    }
    // A new lab with router `router`.
    std::string new_lab(int router) {
        const std::string& dir = labs.emplace_back().path();
        EXPECT_EQ(zvlab(dir, {"create"}).status, 0);
        EXPECT_EQ(zvlab(dir, {"add", std::to_string(router)}).status, 0);
        return dir;
    }
    static Outcome zvlab(const std::string& dir, const std::vector<std::string>& args) {
        return run(bin("zvlab"), args, {"ZV_LAB_DIR=" + dir});
    }
    static std::string on_router(const std::string& dir, int router, const std::string& command) {
        const Outcome got = run(bin("zv_remote"), {std::to_string(router), command}, {"ZV_LAB_DIR=" + dir});
        EXPECT_EQ(got.status, 0) << command << ": " << got.err;
        return got.out.ends_with('\n') ? got.out.substr(0, got.out.size() - 1) : got.out;
    }
    // The owner outside of a file, as lstat sees it.
    static uid_t owner(const std::string& path) {
        struct stat info {};
        EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
        return info.st_uid;
    }
    // The host uid root inside router `router` of the lab runs as: the
    // owner of a file it makes.
    static uid_t uid_of(const std::string& dir, int router) {
        on_router(dir, router, "touch /var/made_inside");
        return owner(dir + "/routers/" + std::to_string(router) + "/var/made_inside");
    }

    std::deque<TempDir> labs;
};

// Two labs of root with the same router id: two host uids, each in the
// range of its own lab, from router_uid_base on.
TEST_F(UidRanges, TwoLabsRunTheSameRouterAsDifferentUids) {
    const std::string a = new_lab(3000), b = new_lab(3000);
    const uid_t in_a = uid_of(a, 3000), in_b = uid_of(b, 3000);
    EXPECT_NE(in_a, in_b);
    for (const uid_t uid : {in_a, in_b}) {
        EXPECT_GE(uid, kRouterUidBase + 3000);
        EXPECT_EQ((uid - 3000 - kRouterUidBase) % 65536, 0u) << uid;
    }
    // Root inside is root of its own router alone.
    EXPECT_EQ(on_router(a, 3000, "grep ^Uid /proc/self/status"), "Uid:\t0\t0\t0\t0");
}

// A lab keeps its range when its service starts again, even after
// another lab started meanwhile: its router still owns what it made.
TEST_F(UidRanges, TheRangeLastsFromOneStartToTheNext) {
    const std::string a = new_lab(5);
    const uid_t first = uid_of(a, 5);
    on_router(a, 5, "echo one > /var/kept");
    ASSERT_EQ(zvlab(a, {"service", "stop"}).status, 0);
    const std::string b = new_lab(5);
    EXPECT_NE(uid_of(b, 5), first);
    EXPECT_EQ(uid_of(a, 5), first);
    EXPECT_EQ(on_router(a, 5, "echo two >> /var/kept && cat /var/kept"), "one\ntwo");
    EXPECT_EQ(sql_number(a + "/lab.db", "SELECT first_uid FROM uid_ranges") + 5LL, static_cast<long long>(first));
}

// Raised past a lab's range, router_uid_base moves the lab to a range
// from the new base on as its service starts again, its files with it.
TEST_F(UidRanges, ARaisedBaseMovesTheRangeAbove) {
    const std::string a = new_lab(5);
    const uid_t before = uid_of(a, 5);
    on_router(a, 5, "echo one > /var/kept");
    ASSERT_EQ(zvlab(a, {"service", "stop"}).status, 0);
    const uid_t base = before - 5 + 1;
    ASSERT_EQ(zvlab(a, {"config", "router_uid_base", std::to_string(base)}).status, 0);
    const uid_t after = uid_of(a, 5);
    EXPECT_GE(after, base + 5);
    EXPECT_EQ((after - 5 - base) % 65536, 0u) << after;
    EXPECT_EQ(on_router(a, 5, "echo two >> /var/kept && cat /var/kept"), "one\ntwo");
    EXPECT_EQ(owner(a + "/routers/5/var/kept"), after);
}

// Files left with a uid another lab may hold now (a lab made before
// ranges were kept, whose routers ran as router_uid_base + id; a copy of
// another lab) move to the lab's own range when its service starts, and
// its routers go on changing them.
TEST_F(UidRanges, MovedFilesStayTheRoutersOwn) {
    const std::string other = new_lab(9);
    const uid_t others = uid_of(other, 9);
    on_router(other, 9, "mkdir -p /var/deep/er && echo made > /var/deep/er/file && ln -s /etc/passwd /var/link");
    ASSERT_EQ(zvlab(other, {"service", "stop"}).status, 0);
    const std::string copy = labs.emplace_back().path();
    ASSERT_EQ(run("/bin/cp", {"-a", other + "/.", copy}).status, 0);

    const std::string before = new_lab(9);
    const std::string kept = before + "/routers/9/var/kept";
    std::ofstream(kept) << "from before\n";
    ASSERT_EQ(chown(kept.c_str(), kRouterUidBase + 9, kRouterUidBase + 9), 0);
    chmod(kept.c_str(), 0600);

    for (const std::string& dir : {copy, before}) {
        SCOPED_TRACE(dir == copy ? "a copy of another lab" : "a lab from before ranges were kept");
        const uid_t own = uid_of(dir, 9);
        EXPECT_NE(own, others);
        EXPECT_EQ(uid_of(other, 9), others);
        if (dir == copy) {
            EXPECT_EQ(on_router(dir, 9, "echo more >> /var/deep/er/file && cat /var/deep/er/file"), "made\nmore");
            EXPECT_EQ(owner(dir + "/routers/9/var/deep"), own);
            EXPECT_EQ(owner(dir + "/routers/9/var/link"), own);
        } else {
            EXPECT_EQ(on_router(dir, 9, "echo more >> /var/kept && cat /var/kept"), "from before\nmore");
        }
        EXPECT_EQ(owner(dir + "/routers/9/var"), own);
    }
}

}  // namespace
}  // namespace zvtest

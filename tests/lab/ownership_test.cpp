// Whose a lab is, and what stands in it: root acts on no other user's lab,
// and no lab program follows a link that stands where the lab keeps a file
// or a directory of its own.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>

#include "lab_fixture.hpp"
#include "store/driver.hpp"

namespace zvtest {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

// Every entry beneath a path, not following links: its owner, mode and,
// for a file, a digest of its bytes. Equal before and after: nothing there
// was touched.
std::map<std::string, std::string> everything_at(const std::string& path) {
    std::map<std::string, std::string> found;
    const auto note = [&found](const fs::path& at) {
        struct stat info {};
        if (lstat(at.c_str(), &info) != 0) return;
        std::string seen = std::to_string(info.st_uid) + " " + std::to_string(info.st_mode);
        if (S_ISREG(info.st_mode)) seen += " " + std::to_string(std::hash<std::string>{}(read_file(at)));
        found[at] = seen;
    };
    note(path);
    std::error_code ignored;
    if (fs::is_directory(fs::symlink_status(path)))
        for (const auto& entry : fs::recursive_directory_iterator(path, ignored)) note(entry.path());
    return found;
}

// Where a link is planted in the lab, in place of what the lab made there.
const std::string kPlants[] = {"routers", "service", "lab.db"};

// A command of the lab, by zvlab or a tool.
struct Command {
    std::string program;
    std::vector<std::string> args;
};

const Command kCommands[] = {
    {.program = "zvlab", .args = {"remove", "7"}},
    {.program = "zvlab", .args = {"product", "7", "ZV-1"}},
    {.program = "zvlab", .args = {"settings", "7", "net", "MTU=1400"}},
    {.program = "zvlab", .args = {"add", "8"}},
    {.program = "zvlab", .args = {"service", "status"}},
    {.program = "zv_remote", .args = {"7", "true"}},
    // A lookup, which the records snapshot answers in a lab the tool may reach.
    {.program = "zv_checkproduct", .args = {"7"}},
};

std::string shown(const Command& command) {
    std::string line = command.program;
    for (const std::string& arg : command.args) line += " " + arg;
    return line;
}

class Ownership : public LabTest {
protected:
    void SetUp() override {
        LabTest::SetUp();
        ASSERT_EQ(lab({"add", "7"}).status, 0);
        ASSERT_EQ(lab({"product", "7", "ZV-0"}).status, 0);
        ASSERT_EQ(lab({"service", "stop"}).status, 0);  // each command below meets no service of before
    }
    void TearDown() override {
        undo();
        LabTest::TearDown();
    }

    std::string at(const std::string& name) const { return dir.path() + "/" + name; }

    // Puts a link at `name` to what was there, moved out of the lab to
    // `target`, which then stands for what another user keeps.
    void plant(const std::string& name, const std::string& target) {
        ASSERT_TRUE(fs::exists(at(name))) << name;
        fs::rename(at(name), target);
        fs::create_symlink(target, at(name));
        planted_ = name;
        target_ = target;
    }
    // Back as it was: the lab its runner's, the planted link gone.
    void undo() {
        if (!planted_.empty()) {
            fs::remove(at(planted_));
            fs::rename(target_, at(planted_));
            planted_.clear();
        }
        if (given_) {
            ASSERT_EQ(run("/bin/chown", {"-R", "-h", std::to_string(geteuid()), dir.path()}).status, 0);
            given_ = false;
        }
    }
    void give_to_nobody() {
        ASSERT_EQ(run("/bin/chown", {"-R", "-h", std::to_string(kNobody) + ":" + std::to_string(kNobody), dir.path()})
                      .status,
                  0);
        given_ = true;
    }
    Outcome command(const Command& command) {
        return run(bin(command.program), command.args, {"ZV_LAB_DIR=" + dir.path()});
    }

    TempDir outside;  // what the planted links lead to

private:
    std::string planted_, target_;
    bool given_ = false;
};

// Every entry beneath the lab that is not nobody's.
std::vector<std::string> not_nobodys(const std::string& dir) {
    std::vector<std::string> found;
    for (const auto& [path, seen] : everything_at(dir))
        if (seen.substr(0, seen.find(' ')) != std::to_string(kNobody)) found.push_back(path);
    return found;
}

TEST_F(Ownership, RootActsOnNoOtherUsersLab) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can give a lab to another user (the rerun as nobody runs the rest)";
    const std::string whose = "the lab at " + dir.path() + " is nobody's, and serves its owner alone; ";
    for (const std::string& planted : kPlants) {
        const std::string target = outside.path() + "/" + planted;
        plant(planted, target);
        give_to_nobody();
        ASSERT_EQ(chown(target.c_str(), 0, 0), 0);  // root's, outside the lab
        for (const Command& row : kCommands) {
            SCOPED_TRACE(planted + " planted: " + shown(row));
            const auto before = everything_at(target);
            const Outcome got = command(row);
            const std::string refusal = whose + "run it as its owner: runuser -u nobody -- " + row.program + " ...";
            if (row.program == "zvlab") {
                EXPECT_EQ(got.status, 2);
                EXPECT_EQ(got.err, "zvlab: " + refusal + "\n");
            } else if (row.program == "zv_remote") {
                EXPECT_EQ(got.status, 120);
                EXPECT_EQ(got.err, refusal + "\n");
            } else {
                EXPECT_EQ(got.status, 2);  // a lookup says only that it found nothing
                EXPECT_EQ(got.err, "");
            }
            EXPECT_EQ(got.out, "");
            EXPECT_EQ(everything_at(target), before);
            EXPECT_EQ(not_nobodys(dir.path()), std::vector<std::string>{});
        }
        undo();
    }
}

// A lab given to another user while root's service runs in it: its new
// owner is told whose the service is, not that it ended or is not there.
TEST_F(Ownership, AServiceOfAnotherUserIsNamed) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can give a lab to another user";
    if (run("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "test", "-x", bin("zvlab")}).status)
        GTEST_SKIP() << "nobody cannot reach the build tree";
    ASSERT_EQ(lab({"service", "start"}).status, 0);
    give_to_nobody();
    const std::string said = "the lab service of " + dir.path() + " runs as root, and serves that user alone";
    const Command commands[] = {
        {.program = "zvlab", .args = {"service", "status"}},
        {.program = "zv_remote", .args = {"7", "true"}},
    };
    for (const Command& row : commands) {
        SCOPED_TRACE(shown(row));
        std::vector<std::string> args = {"--reuid=65534", "--regid=65534", "--clear-groups",
                                         "env",           "ZV_LAB_DIR=" + dir.path(), bin(row.program)};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const Outcome got = run("/usr/bin/setpriv", args);
        EXPECT_EQ(got.status, row.program == "zvlab" ? 2 : 120);
        EXPECT_EQ(got.err, (row.program == "zvlab" ? "zvlab: " : "") + said + "\n");
        EXPECT_EQ(got.out, "");
    }
}

TEST_F(Ownership, NoLinkIsFollowedInTheOwnersLab) {
    // A router's root too; its link leads to a directory of the owner's own.
    std::vector<std::string> plants(std::begin(kPlants), std::end(kPlants));
    plants.push_back("routers/7");
    for (const std::string& planted : plants) {
        const std::string target = outside.path() + "/planted";
        plant(planted, target);
        const std::string said = at(planted) + " is a symbolic link, which the lab never makes: refused";
        for (const Command& row : kCommands) {
            SCOPED_TRACE(planted + " planted: " + shown(row));
            const auto before = everything_at(target);
            const Outcome got = command(row);
            if (row.program == "zvlab") {
                EXPECT_EQ(got.status, 2);
                EXPECT_EQ(got.err, "zvlab: " + said + "\n");
                EXPECT_EQ(got.out, "");
            } else if (row.program == "zv_remote") {
                EXPECT_EQ(got.status, 120);
                // Where the link is the service's own, the tool finds it; else
                // the service it starts does, and will not start.
                EXPECT_EQ(got.err, (planted == "service" ? "" : "the lab service did not start: ") + said + "\n");
                EXPECT_EQ(got.out, "");
            } else if (planted.starts_with("routers")) {
                // The records snapshot, the lab's own, answers; no root is reached.
                EXPECT_EQ(got.status, 0);
                EXPECT_EQ(got.out, "ZV-0");
            } else {
                EXPECT_EQ(got.status, 2);  // not from what the link leads to
                EXPECT_EQ(got.out, "");
            }
            EXPECT_EQ(everything_at(target), before);
        }
        undo();
    }
}

// The store itself, as the service opens it again and again while it runs:
// a link in lab.db's place is refused, not followed to what it leads to.
TEST_F(Ownership, TheStoreIsNotOpenedThroughALink) {
    const std::string target = outside.path() + "/planted";
    plant("lab.db", target);
    const auto before = everything_at(target);
    const auto opened = lab::sqlite_driver(at("lab.db"), false);
    EXPECT_FALSE(opened);
    EXPECT_EQ(opened.why(), "cannot use the lab store " + at("lab.db") + ": unable to open database file");
    EXPECT_EQ(everything_at(target), before);
}

}  // namespace
}  // namespace zvtest

// zvlab against links a router plants in its own /etc and /var: every
// command that reaches a router's files refuses them by name, and what
// they point at, a host file or a directory outside the root, is neither
// read nor changed.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>

#include "lab_fixture.hpp"

namespace zvtest {
namespace {

namespace fs = std::filesystem;

constexpr char kSecret[] = "the host's own secret\n";

class ZvlabLinks : public LabTest {
protected:
    void SetUp() override {
        LabTest::SetUp();
        ASSERT_EQ(lab({"add", "7"}).status, 0);
        ASSERT_EQ(lab({"add", "8"}).status, 0);
        fs::create_directories(host("/empty"));
        dir.write("host/secret", kSecret);
        chmod(host("/secret").c_str(), 0600);
    }

public:
    std::string root(const std::string& inside = "") const { return dir.path() + "/routers/7" + inside; }
    std::string host(const std::string& name = "") const { return dir.path() + "/host" + name; }
    // What the router does: a link in place of what is at `at`.
    void plant(const std::string& target, const std::string& at) const {
        fs::remove_all(root(at));
        fs::create_symlink(target, root(at));
    }
};

// Every name under a directory with its owner, mode and contents (a link
// as its target, never followed).
std::map<std::string, std::string> snapshot(const std::string& top) {
    std::map<std::string, std::string> seen;
    const auto note = [&](const fs::path& path) {
        struct stat info {};
        lstat(path.c_str(), &info);
        std::string what = std::to_string(info.st_uid) + " " + std::to_string(info.st_mode) + " ";
        if (fs::is_symlink(path))
            what += "-> " + fs::read_symlink(path).string();
        else if (fs::is_regular_file(path))
            what += read_file(path);
        seen[path.string().substr(top.size())] = what;
    };
    note(top);
    for (const auto& entry : fs::recursive_directory_iterator(top)) note(entry.path());
    return seen;
}

// Whether any regular file under a directory, links not followed, holds `text`.
bool holds(const std::string& top, const std::string& text) {
    for (const auto& entry : fs::recursive_directory_iterator(top))
        if (entry.is_regular_file() && !entry.is_symlink() && read_file(entry.path()).find(text) != std::string::npos)
            return true;
    return false;
}

TEST_F(ZvlabLinks, PlantedLinksAreRefusedAndWhatTheyPointAtIsUntouched) {
    struct Row {
        const char* name;
        std::function<void(const ZvlabLinks&)> plant;
        std::vector<std::string> args;
        std::string refused;  // the path named in the refusal
    };
    const std::string other_web = dir.path() + "/routers/8/web";
    const Row rows[] = {
        {"settings file to a host file", [](auto& t) { t.plant(t.host("/secret"), "/etc/settings.x"); },
         {"settings", "7", "x", "A=1"}, "/etc/settings.x"},
        {"new settings file to a missing host file", [](auto& t) { t.plant(t.host("/made"), "/etc/settings.y"); },
         {"settings", "7", "y", "A=1"}, "/etc/settings.y"},
        {"profile to a host directory", [](auto& t) { t.plant(t.host("/empty"), "/etc/office"); },
         {"settings", "7", "--profile", "office", "x", "A=1"}, "/etc/office"},
        {"profile to another router's web directory", [&](auto& t) { t.plant(other_web, "/etc/office"); },
         {"settings", "7", "--profile", "office", "pass", "A=1"}, "/etc/office"},
        {"profile listed, to a host directory", [](auto& t) { t.plant(t.host(), "/etc/office"); },
         {"settings", "7", "--profile", "office"}, "/etc/office"},
        {"settings directory listed, to a host directory", [](auto& t) { t.plant(t.host(), "/etc"); },
         {"settings", "7"}, "/etc"},
        {"settings file of a profile to a host file",
         [](auto& t) {
             fs::create_directories(t.root("/etc/office"));
             t.plant(t.host("/secret"), "/etc/office/settings.x");
         },
         {"settings", "7", "--profile", "office", "x", "A=1"}, "/etc/office/settings.x"},
        {"status directory to a host directory", [](auto& t) { t.plant(t.host("/empty"), "/var/status"); },
         {"status", "7", "planted", "IP", "6.6.6.6"}, "/var/status"},
        {"status category to a host file", [](auto& t) { t.plant(t.host("/secret"), "/var/status/planted"); },
         {"status", "7", "planted", "IP", "6.6.6.6"}, "/var/status/planted"},
        {"log directory to a host directory", [](auto& t) { t.plant(t.host("/empty"), "/var/log"); },
         {"log", "7", "slog", "planted"}, "/var/log"},
        {"log to a host file", [](auto& t) { t.plant(t.host("/secret"), "/var/log/kernel"); },
         {"log", "7", "dmesg", "planted"}, "/var/log/kernel"},
        {"a directory of the root, set up anew", [](auto& t) { t.plant(t.host("/empty"), "/var/data"); },
         {"add", "7"}, "/var/data"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.plant(*this);
        const auto host_before = snapshot(host());
        const auto web_before = snapshot(other_web);
        const Outcome got = lab(row.args);
        EXPECT_EQ(got.status, 2);
        EXPECT_EQ(got.err, "zvlab: router 7's " + row.refused + " is a symbolic link: refused\n");
        EXPECT_EQ(got.out, "");
        EXPECT_EQ(snapshot(host()), host_before);
        EXPECT_EQ(snapshot(other_web), web_before);
        EXPECT_FALSE(holds(root(), kSecret)) << "the host's file was read into the router";
        EXPECT_TRUE(fs::is_symlink(root(row.refused))) << "the link was replaced";
        fs::remove(root(row.refused));
        ASSERT_EQ(lab({"add", "7"}).status, 0);  // whole again for the next row
    }
}

// The mobile connection is the lab's own file beside the router's
// directories: a link the router plants where its status was kept is
// neither followed nor replaced.
TEST_F(ZvlabLinks, MobileWritesNothingThroughThePlantedStatus) {
    plant(host("/secret"), "/var/status/ppp");
    const auto host_before = snapshot(host());
    for (const char* address : {"6.6.6.6", "down"}) {
        SCOPED_TRACE(address);
        const Outcome got = lab({"mobile", "7", address});
        EXPECT_EQ(got.status, 0) << got.err;
        EXPECT_EQ(snapshot(host()), host_before);
        EXPECT_TRUE(fs::is_symlink(root("/var/status/ppp"))) << "the link was replaced";
    }
}

}  // namespace
}  // namespace zvtest

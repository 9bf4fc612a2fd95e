// Files beneath a router's root against the links a router can plant:
// each one refused with its name, and nothing outside the root read,
// made or changed.
#include "rootfs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>

#include "harness.hpp"

namespace zvtest {
namespace {

namespace fs = std::filesystem;

// Everything under a directory, names and contents, links as their targets.
std::map<std::string, std::string> snapshot(const std::string& top) {
    // Being a map, it compares equal whatever order the directory is walked in, and a difference
    // in any name, content or link target makes two snapshots unequal.
    std::map<std::string, std::string> seen;
    // By default the iterator does not descend into linked directories, so a planted link stays
    // one entry and the host's files do not appear in the root's snapshot.
    for (const auto& entry : fs::recursive_directory_iterator(top)) {
        // Cuts the top directory off, leaving names such as "/etc/settings.x" that the expected
        // maps can spell out whatever the temporary directory is called.
        const std::string name = entry.path().string().substr(top.size());
        // The link test has to come first, since is_regular_file follows links and would give the
        // target's contents. What is neither link nor regular file is recorded as "dir" without
        // being opened; a FIFO among them would otherwise block the read.
        if (entry.is_symlink())
            seen[name] = "-> " + fs::read_symlink(entry.path()).string();
        else
            seen[name] = entry.is_regular_file() ? "file " + read_file(entry.path()) : "dir";
    }
    return seen;
}

// A router's root, as zvlab makes one, and a host directory beside it that
// the router's links point at: a file of the host's, an empty directory and
// one shaped like the root's /var.
class Tree {
public:
    // host/var/data mirrors the root's own path, so a link from /var to the host's /var would lead
    // to an existing directory. A write that followed it would succeed and show in the host's
    // snapshot, not fail for want of a directory.
    Tree() {
        for (const char* made : {"root/etc", "root/var/data", "root/web", "host/empty", "host/var/data"})
            fs::create_directories(dir.path() + "/" + made);
        dir.write("root/etc/settings.x", "ours\n");
        dir.write("root/web/pass", "router's own\n");
        dir.write("host/secret", "the host's\n");
    }
    // Without a router id the root is opened with none given; the ownership test passes one. A
    // failed opening is reported with its reason.
    lab::RootDir open(std::optional<uid_t> router_id = std::nullopt) const {
        auto opened = lab::RootDir::open(root(), "router 7", router_id);
        EXPECT_TRUE(opened) << opened.why();
        return std::move(*opened);
    }
    // The name is appended as it stands, so it has to begin with a slash: root("/var") is
    // <dir>/root/var, and root() is the root itself.
    std::string root(const std::string& name = "") const { return dir.path() + "/root" + name; }
    std::string host(const std::string& name = "") const { return dir.path() + "/host" + name; }
    // The target is stored as given and need not exist. A relative one is resolved from the
    // directory holding the link, not from the test's working directory.
    void plant(const std::string& target, const std::string& at) const { fs::create_symlink(target, root(at)); }
    // Puts a link at `at` in place of what is there.
    void replace_by_link(const std::string& target, const std::string& at) const {
        // create_symlink fails on a name already taken, so what is there goes first, with its
        // contents if it is a directory.
        fs::remove_all(root(at));
        plant(target, at);
    }
    void write(const std::string& at, const std::string& text) const { dir.write("root" + at, text); }

private:
    // Each Tree has a temporary directory of its own, so what one row plants cannot reach the
    // next.
    TempDir dir;
};

using Act = std::function<lab::Status(const lab::RootDir&)>;

// Makes an act that reads one path and passes on the status alone. The path is captured by value
// because the act runs after this function has returned.
Act read(const std::string& path) {
    return [path](const lab::RootDir& root) {
        const auto read = root.read_file(path);
        // Looks at the content as well as the status: the host's secret contains the word "host",
        // and the root's own files do not.
        EXPECT_EQ((read ? *read : "").find("host"), std::string::npos) << "the host's file read";
        return read.status();
    };
}

// Makes an act that replaces a file whole, which is also how uploads are put in their holding
// directory here.
Act replace(const std::string& path) {
    return [path](const lab::RootDir& root) { return root.replace_file(path, "planted?\n", lab::Owner::lab);
    };
}

// Goes to open_beneath directly with flags that would make a missing file or empty an existing
// one, so a link followed here would change the host at once.
Act create(const std::string& path) {
    return [path](const lab::RootDir& root) { return root.open_beneath(path, O_WRONLY | O_CREAT | O_TRUNC).status();
    };
}

// Each row builds a new tree, plants one obstacle, runs one act and expects its refusal. The error
// has to name the component that is the obstacle, not just the path asked for: a write to
// /var/data/restore_exec.upload is refused at /var when /var is the link.
TEST(RootDir, PlantedLinksRefused) {
    struct Row {
        const char* name;
        // Runs before the snapshots are taken, and does nothing in the rows where the path itself
        // is at fault.
        std::function<void(const Tree&)> plant;
        Act act;
        std::string error;
    };
    const Row rows[] = {
        {.name = "DirectoryOnTheWayToAHostDirectory",
         .plant = [](const Tree& t) { t.replace_by_link(t.host("/var"), "/var"); },
         .act = replace("/var/data/restore_exec.upload"),
         .error = "router 7's /var is a symbolic link: refused"},
        {.name = "HoldingDirectoryToAHostDirectory",
         .plant = [](const Tree& t) { t.replace_by_link(t.host("/empty"), "/var/data"); },
         .act = replace("/var/data/restore_exec.upload"),
         .error = "router 7's /var/data is a symbolic link: refused"},
        {.name = "HoldingDirectoryThroughProc",
         .plant = [](const Tree& t) { t.replace_by_link("/proc/self/root" + t.host("/empty"), "/var/data"); },
         .act = create("/var/data/restore_exec.upload"),
         .error = "router 7's /var/data is a symbolic link: refused"},
        {.name = "ReadTargetToAHostFile",
         .plant = [](const Tree& t) { t.replace_by_link(t.host("/secret"), "/etc/settings.x"); },
         .act = read("/etc/settings.x"),
         .error = "router 7's /etc/settings.x is a symbolic link: refused"},
        {.name = "ReplacedTargetToAHostFile",
         .plant = [](const Tree& t) { t.replace_by_link(t.host("/secret"), "/etc/settings.x"); },
         .act = replace("/etc/settings.x"),
         .error = "router 7's /etc/settings.x is a symbolic link: refused"},
        {.name = "NewTargetToAMissingHostFile",
         .plant = [](const Tree& t) { t.plant(t.host("/made"), "/etc/settings.new"); },
         .act = create("/etc/settings.new"),
         .error = "router 7's /etc/settings.new is a symbolic link: refused"},
        {.name = "TargetToAHostDirectory",
         .plant = [](const Tree& t) { t.plant(t.host("/empty"), "/etc/settings.new"); },
         .act = replace("/etc/settings.new"),
         .error = "router 7's /etc/settings.new is a symbolic link: refused"},
        {.name = "RelativeLinkOutOfTheRoot",
         .plant = [](const Tree& t) { t.plant("../../host/secret", "/etc/settings.up"); },
         .act = read("/etc/settings.up"),
         .error = "router 7's /etc/settings.up is a symbolic link: refused"},
        {.name = "PathThroughDotDot",
         .plant = [](const Tree&) {},
         .act = read("/etc/../../host/secret"),
         .error = "router 7's /etc/../../host/secret is not a plain path beneath the root: refused"},
        {.name = "PathWithAnEmptyComponent",
         .plant = [](const Tree&) {},
         .act = replace("//etc/settings.x"),
         .error = "router 7's //etc/settings.x is not a plain path beneath the root: refused"},
        {.name = "FileInPlaceOfAHoldingDirectory",
         .plant = [](const Tree& t) { fs::remove(t.root("/var/data")), t.write("/var/data", ""); },
         .act = replace("/var/data/update_exec.upload"),
         .error = "router 7's /var/data is not a directory: refused"},
        {.name = "FifoInPlaceOfAFile",
         .plant = [](const Tree& t) { fs::remove(t.root("/etc/settings.x")), mkfifo(t.root("/etc/settings.x").c_str(), 0600); },
         .act = read("/etc/settings.x"),
         .error = "router 7's /etc/settings.x is not a regular file: refused"},
        {.name = "DirectoryInPlaceOfAFile",
         .plant = [](const Tree& t) { fs::remove(t.root("/web/pass")), fs::create_directory(t.root("/web/pass")); },
         .act = read("/web/pass"),
         .error = "router 7's /web/pass is not a regular file: refused"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Tree tree;
        row.plant(tree);
        // Taken after planting, so the link, FIFO or odd file belongs to the expected state and
        // only the act's own effects can make a difference.
        const auto host_before = snapshot(tree.host()), root_before = snapshot(tree.root());
        // The root is opened after planting as well, so the obstacle is already in place when the
        // act looks up its path.
        const lab::Status done = row.act(tree.open());
        EXPECT_FALSE(done);
        EXPECT_EQ(done.why(), row.error);
        EXPECT_EQ(snapshot(tree.host()), host_before);
        EXPECT_EQ(snapshot(tree.root()), root_before) << "nothing made, no temporary file left";
    }
}

// A writer puts its file in the directory it opened at the start, even
// when the router moves that directory and plants a link in its place.
TEST(RootDir, WriterStaysInTheDirectoryItOpened) {
    const Tree tree;
    const lab::RootDir root = tree.open();
    // From here the writer holds on to the directory it found at /var/data; the steps below change
    // what that path means between the write and the commit.
    auto writer = root.start_file("/var/data/restore_exec.upload", lab::Owner::lab);
    ASSERT_TRUE(writer) << writer.why();
    ASSERT_TRUE(writer->write("the upload"));
    // The directory moves together with the unfinished file in it. The link planted next takes
    // over the old path, so a commit that looked the path up again would end in the host's
    // directory.
    fs::rename(tree.root("/var/data"), tree.root("/var/moved"));
    tree.plant(tree.host("/empty"), "/var/data");
    const lab::Status committed = writer->commit();
    ASSERT_TRUE(committed) << committed.why();
    // The exact map shows two things: the upload has its final name in the moved directory, and no
    // temporary name is left beside it.
    EXPECT_EQ(snapshot(tree.root("/var/moved")), (std::map<std::string, std::string>{{"/restore_exec.upload", "file the upload"}}));
    EXPECT_TRUE(fs::is_empty(tree.host("/empty")));
}

// The usual work: a file replaced whole and read back, a missing one read
// as empty, the router's own handed to its id (as root) and the lab's
// left to it.
TEST(RootDir, FilesWrittenWholeAndReadBack) {
    const Tree tree;
    // Only root can give a file to another user. Run as root, the test uses an id unlike its own
    // so that the handover shows; otherwise it uses its own id, which needs no privilege, and the
    // same checks hold.
    const uid_t router_id = geteuid() == 0 ? 1200000007 : geteuid();
    const lab::RootDir root = tree.open(router_id);
    // Both files are written while the list is built, before the first status is checked. The
    // second path has no leading slash: both forms are taken as beneath the root.
    for (const lab::Status& done : {root.replace_file("/etc/settings.x", "new\n", lab::Owner::router),
                                   root.replace_file("web/user", "admin", lab::Owner::lab)})
        ASSERT_TRUE(done) << done.why();
    const auto text = root.read_file("/etc/settings.x");
    ASSERT_TRUE(text) << text.why();
    EXPECT_EQ(*text, "new\n");
    struct stat info {};
    ASSERT_EQ(stat(tree.root("/etc/settings.x").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, router_id);
    // The mask leaves out the file type bits that st_mode also carries, so only the permissions
    // are compared.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(tree.root("/web/user").c_str(), &info), 0);
    // Although the root was opened with a router id, a file written for the lab keeps the id of
    // the process that wrote it.
    EXPECT_EQ(info.st_uid, geteuid());
    EXPECT_EQ(read_file(tree.root("/web/user")), "admin");
    // A missing file is a success with empty text, so a caller cannot tell it from an empty file
    // by this result.
    const auto none = root.read_file("/etc/settings.none");
    ASSERT_TRUE(none) << none.why();
    EXPECT_EQ(*none, "");
    // Writing is stricter than reading: a missing directory on the way is an error and is not
    // made. The snapshot below confirms that neither /none nor a temporary file appeared in /etc.
    const lab::Status missing = root.replace_file("/etc/none/settings.x", "", lab::Owner::lab);
    EXPECT_FALSE(missing);
    EXPECT_EQ(missing.why(), "cannot write router 7's /etc/none/settings.x: No such file or directory");
    EXPECT_EQ(snapshot(tree.root("/etc")), (std::map<std::string, std::string>{{"/settings.x", "file new\n"}}));
}

// A root is opened only through the lab's own routers/: a link in the
// root's place, or in the place of the directory that holds it, is refused.
TEST(RootDir, NoLinkLeadsToTheRoot) {
    const TempDir dir;
    // The links' target really exists, 7 included, so an opening that followed either link would
    // succeed and fail the test.
    fs::create_directories(dir.path() + "/elsewhere/7");
    struct Case {
        std::string name;
        std::string link;  // what stands in the lab in place of a directory
        std::string why;
    };
    const Case cases[] = {
        {.name = "RoutersLink", .link = "routers", .why = "Not a directory"},
        {.name = "RootLink", .link = "routers/7", .why = "Not a directory"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        fs::create_directories(dir.path() + "/lab/routers");
        // Clears the place for the link. For "routers" that removes the directory just made; for
        // "routers/7" nothing is there yet and remove_all does nothing.
        fs::remove_all(dir.path() + "/lab/" + row.link);
        // Both links make lab/routers/7 lead to elsewhere/7 if followed: "routers" points at
        // elsewhere and 7 is found within it, while "routers/7" points at elsewhere/7 itself.
        fs::create_symlink(dir.path() + "/elsewhere" + (row.link == "routers" ? "" : "/7"), dir.path() + "/lab/" + row.link);
        const std::string path = dir.path() + "/lab/routers/7";
        const auto opened = lab::RootDir::open(path, "router 7", std::nullopt);
        EXPECT_FALSE(opened);
        EXPECT_EQ(opened.why(), "cannot open router 7's root " + path + ": " + row.why);
        // Removes the link but not what it points at, so elsewhere/7 is still there for the next
        // case, which builds its lab anew.
        fs::remove_all(dir.path() + "/lab");
    }
}

// An abandoned writer removes its file; what killed writers left is
// cleared away, a link among it removed, not followed.
TEST(RootDir, NoTemporaryFileOutlivesItsWriter) {
    const Tree tree;
    const lab::RootDir root = tree.open();
    {
        // The inner block ends the writer's life without a commit, and its destruction is what has
        // to remove the half-written file.
        auto abandoned = root.start_file("/var/data/update_exec.upload", lab::Owner::lab);
        ASSERT_TRUE(abandoned) << abandoned.why();
        ASSERT_TRUE(abandoned->write("half"));
    }
    // is_empty counts names beginning with a dot too, so a hidden temporary file would fail this.
    EXPECT_TRUE(fs::is_empty(tree.root("/var/data")));
    // Leftovers are named as a dot, the final name, a dot and a suffix. The two that have to go
    // end in six characters, "k3Xq9z" and "L1nked"; "kept" has four and stays.
    tree.write("/var/data/.update_exec.upload.k3Xq9z", "left by a killed writer");
    tree.plant(tree.host("/secret"), "/var/data/.update_exec.upload.L1nked");
    tree.write("/var/data/.update_exec.upload.kept", "not a temporary name");
    tree.write("/var/data/update_exec.upload", "the kept upload");
    // Takes the final path, not a temporary one, and must leave the finished file of that name
    // alone.
    root.remove_partials("/var/data/update_exec.upload");
    EXPECT_EQ(snapshot(tree.root("/var/data")),
              (std::map<std::string, std::string>{{"/.update_exec.upload.kept", "file not a temporary name"},
                                                  {"/update_exec.upload", "file the kept upload"}}));
    // The link's removal must not reach its target, so the host's file still has its text.
    EXPECT_EQ(read_file(tree.host("/secret")), "the host's\n");
}

}  // namespace
}  // namespace zvtest

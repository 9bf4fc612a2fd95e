#include "disk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <linux/mount.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

#include "fd.hpp"

namespace lab {
namespace {

// The directories of the router's that the disk holds, at its top.
constexpr const char* kMounted[] = {"etc", "var"};
// Where the router's files wait while its first disk is made of them.
constexpr char kStage[] = "disk-files";
constexpr char kNewDisk[] = "disk.new";

std::string error(const std::string& what) { return what + ": " + std::strerror(errno); }

// Runs a program of e2fsprogs with nothing of ours, its errors on ours;
// whether it ended well.
bool run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd <= 1; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
    char* const env[] = {const_cast<char*>("PATH=/usr/sbin:/sbin:/usr/bin:/bin"), nullptr};
    pid_t pid = -1;
    const int failed = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (failed) return false;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A name directly in `dir`, never through a link.
Fd open_in(int dir, const char* name, int flags) { return Fd(openat(dir, name, flags | O_NOFOLLOW | O_CLOEXEC, 0600)); }

// Whether `name` in `dir` is a mount point: another device than `dir`'s.
bool mounted(int dir, const char* name) {
    struct stat top {
    }, below{};
    return fstat(dir, &top) == 0 && fstatat(dir, name, &below, AT_SYMLINK_NOFOLLOW) == 0 && top.st_dev != below.st_dev;
}

// The loop device that holds the image already, if one does: the image
// is never attached twice, which would be two file systems writing one
// disk; mounted again from the same device, it is the same file system.
Fd holder(const struct stat& image) {
    DIR* devices = opendir("/sys/block");
    if (!devices) return Fd();
    Fd found;
    for (const dirent* entry; found.get() < 0 && (entry = readdir(devices));) {
        if (std::strncmp(entry->d_name, "loop", 4) != 0) continue;
        Fd loop(open(("/dev/" + std::string(entry->d_name)).c_str(), O_RDWR | O_CLOEXEC));
        loop_info64 info{};
        if (loop.get() >= 0 && ioctl(loop.get(), LOOP_GET_STATUS64, &info) == 0 && info.lo_device == image.st_dev &&
            info.lo_inode == image.st_ino)
            found = std::move(loop);
    }
    closedir(devices);
    return found;
}

bool attached(const struct stat& image) { return holder(image).get() >= 0; }

// The image on a loop device: the one that holds it, else a free one,
// which lets it go with its last mount.
Fd attach(int image, std::string& why) {
    struct stat info {};
    if (fstat(image, &info) != 0) return why = error("cannot read the disk"), Fd();
    if (Fd held = holder(info); held.get() >= 0) return held;
    const Fd control(open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    if (control.get() < 0) return why = error("cannot open /dev/loop-control"), Fd();
    for (int tries = 0; tries < 64; ++tries) {
        const int number = ioctl(control.get(), LOOP_CTL_GET_FREE);
        if (number < 0) return why = error("cannot find a free loop device"), Fd();
        Fd loop(open(("/dev/loop" + std::to_string(number)).c_str(), O_RDWR | O_CLOEXEC));
        loop_config config{};
        config.fd = static_cast<unsigned>(image);
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        if (loop.get() >= 0 && ioctl(loop.get(), LOOP_CONFIGURE, &config) == 0) return loop;
        if (errno != EBUSY && errno != ENOENT) return why = error("cannot attach the disk"), Fd();
    }
    return why = "cannot attach the disk: no loop device stays free", Fd();
}

// The disk's file system, mounted nowhere yet: its root holds etc and var.
Fd open_disk(int image, std::string& why) {
    const Fd loop = attach(image, why);
    if (loop.get() < 0) return Fd();
    const Fd context(static_cast<int>(syscall(SYS_fsopen, "ext4", FSOPEN_CLOEXEC)));
    struct stat device {};
    fstat(loop.get(), &device);
    const std::string source = "/dev/loop" + std::to_string(minor(device.st_rdev));
    if (context.get() < 0 ||
        syscall(SYS_fsconfig, context.get(), FSCONFIG_SET_STRING, "source", source.c_str(), 0) != 0 ||
        syscall(SYS_fsconfig, context.get(), FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0)
        return why = error("cannot mount the disk"), Fd();
    Fd disk(static_cast<int>(syscall(SYS_fsmount, context.get(), FSMOUNT_CLOEXEC,
                                     MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOATIME)));
    if (disk.get() < 0) why = error("cannot mount the disk");
    return disk;
}

// A new image `name` in `dir` of `bytes`, holding what the directory at
// `files` holds (etc and var).
bool make_image(int dir, const std::string& root, const char* name, long long bytes, const std::string& files) {
    unlinkat(dir, name, 0);
    const Fd image = open_in(dir, name, O_WRONLY | O_CREAT | O_EXCL);
    if (image.get() < 0 || ftruncate(image.get(), bytes) != 0) return false;
    // 4 KiB blocks however small; no room kept for root, who is the
    // router itself.
    return run({"mke2fs", "-q", "-F", "-t", "ext4", "-b", "4096", "-m", "0", "-E", "root_owner=0:0", "-d", files,
                root + "/" + name});
}

std::string too_small(long long bytes) {
    return "its /etc and /var hold more than router_root_size (" + std::to_string(bytes >> 20) + " MiB)";
}

// Whether `name` in `dir` is a directory with nothing in it.
bool empty_dir(int dir, const char* name) {
    DIR* listing = fdopendir(open_in(dir, name, O_RDONLY | O_DIRECTORY).release());
    if (!listing) return false;
    int entries = 0;
    while (readdir(listing) && entries <= 2) ++entries;
    closedir(listing);
    return entries == 2;
}

// The first disk of a root of plain directories: its /etc and /var go to
// the disk whole, swapped at once for empty directories to mount it on
// (the root is there all along). A make killed midway left them in the
// stage, from which they come back first.
std::string first_disk(int dir, const std::string& root, long long bytes) {
    const std::string staged = root + "/" + kStage;
    std::error_code ignored;
    if (const Fd left = open_in(dir, kStage, O_RDONLY | O_DIRECTORY); left.get() >= 0) {
        for (const char* name : kMounted)
            if (empty_dir(dir, name)) renameat2(left.get(), name, dir, name, RENAME_EXCHANGE);
        std::filesystem::remove_all(staged, ignored);  // removes links, follows none
    }
    for (const char* name : kMounted)
        if (open_in(dir, name, O_PATH | O_DIRECTORY).get() < 0) return error("cannot open the router's root " + root);
    if (mkdirat(dir, kStage, 0700) != 0) return error("cannot make " + staged);
    const Fd stage = open_in(dir, kStage, O_RDONLY | O_DIRECTORY);
    if (stage.get() < 0) return error("cannot open " + staged);
    for (const char* name : kMounted)
        if (mkdirat(stage.get(), name, 0700) != 0 || renameat2(dir, name, stage.get(), name, RENAME_EXCHANGE) != 0)
            return error("cannot move " + root + "/" + name);
    const bool made = make_image(dir, root, kNewDisk, bytes, staged);
    if (!made) {
        unlinkat(dir, kNewDisk, 0);
        for (const char* name : kMounted) renameat2(stage.get(), name, dir, name, RENAME_EXCHANGE);
    }
    if (made && renameat(dir, kNewDisk, dir, kRouterDisk) != 0)
        return error("cannot place " + root + "/" + kRouterDisk);
    std::filesystem::remove_all(staged, ignored);
    return made ? "" : too_small(bytes);
}

// Whether the disk is over both.
bool placed(int dir) {
    for (const char* name : kMounted)
        if (!mounted(dir, name)) return false;
    return true;
}

// The disk's etc and var over the root's, where it is not yet.
std::string place(int dir, int disk, const std::string& root) {
    for (const char* name : kMounted) {
        if (mounted(dir, name)) continue;
        const Fd tree(static_cast<int>(
            syscall(SYS_open_tree, disk, name, OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_SYMLINK_NOFOLLOW)));
        const Fd target = open_in(dir, name, O_PATH | O_DIRECTORY);
        if (tree.get() < 0 || target.get() < 0 ||
            syscall(SYS_move_mount, tree.get(), "", target.get(), "",
                    MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0)
            return error("cannot mount the disk at " + root + "/" + name);
    }
    return "";
}

// The disk made anew to `bytes`, its files copied over (which shrinks it,
// where they fit), while nothing else has it mounted. The copy reads it
// mounted a moment in the stage, beside the root.
std::string resize(int dir, const std::string& root, int image, long long bytes) {
    std::string why;
    const Fd disk = open_disk(image, why);
    if (disk.get() < 0) return why;
    const std::string stage = root + "/" + kStage;
    if (mkdirat(dir, kStage, 0700) != 0 && errno != EEXIST) return error("cannot make " + stage);
    const Fd target = open_in(dir, kStage, O_PATH | O_DIRECTORY);
    if (target.get() < 0 || syscall(SYS_move_mount, disk.get(), "", target.get(), "",
                                    MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0)
        return error("cannot mount the disk at " + stage);
    const bool made = make_image(dir, root, kNewDisk, bytes, stage);
    umount2(stage.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
    unlinkat(dir, kStage, AT_REMOVEDIR);
    if (!made) {
        unlinkat(dir, kNewDisk, 0);
        return too_small(bytes);
    }
    return renameat(dir, kNewDisk, dir, kRouterDisk) == 0 ? "" : error("cannot place " + root + "/" + kRouterDisk);
}

}  // namespace

bool host_root() {
    // Root of the host's own user namespace, which maps every id.
    std::ifstream map("/proc/self/uid_map");
    long inside = -1, outside = -1, count = 0;
    return geteuid() == 0 && map >> inside >> outside >> count && inside == 0 && outside == 0 && count == 4294967295;
}

std::string mount_router_disk(const std::string& root, long long bytes) {
    const Fd dir(open(root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) return error("cannot open " + root);
    // One at a time: the service, zvrouter and zvlab may all come to it.
    const Fd lock = open_in(dir.get(), ".", O_RDONLY | O_DIRECTORY);
    if (lock.get() < 0 || flock(lock.get(), LOCK_EX) != 0) return error("cannot lock " + root);
    Fd image = open_in(dir.get(), kRouterDisk, O_RDWR);
    if (image.get() < 0 && errno == ENOENT) {
        if (bytes <= 0) return "";  // plain directories still, until the router starts
        if (std::string why = first_disk(dir.get(), root, bytes); !why.empty()) return why;
        image = open_in(dir.get(), kRouterDisk, O_RDWR);
    }
    struct stat info {};
    if (image.get() < 0 || fstat(image.get(), &info) != 0) return error("cannot open " + root + "/" + kRouterDisk);
    const bool resized = bytes > 0 && info.st_size != bytes;
    if (placed(dir.get()) && !resized) return "";
    std::string why;
    if (resized) {
        // A size set anew takes the disk from wherever the host has it.
        unmount_router_disk(root);
        // The loop device lets go a moment after its last mount.
        for (int wait = 0; wait < 100 && attached(info); ++wait) usleep(50 * 1000);
        if (attached(info))
            why =
                "its disk is still in use (a process of the host holds a file of it), so router_root_size cannot "
                "change";
        else
            why = resize(dir.get(), root, image.get(), bytes);
        if (why.empty()) image = open_in(dir.get(), kRouterDisk, O_RDWR);
    }
    std::string failed = image.get() < 0 ? error("cannot open " + root + "/" + kRouterDisk) : "";
    const Fd disk = failed.empty() ? open_disk(image.get(), failed) : Fd();
    if (disk.get() >= 0) failed = place(dir.get(), disk.get(), root);
    if (!failed.empty()) why += (why.empty() ? "" : "; ") + failed;
    return why;
}

void unmount_router_disk(const std::string& root) {
    for (const char* name : kMounted) {
        const std::string path = root + "/" + name;
        // Written to the image first: a detached mount lives on while a copy
        // of it does, and the image would not yet hold what was written.
        if (const Fd mounted(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)); mounted.get() >= 0)
            syncfs(mounted.get());
        umount2(path.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
    }
}

void unmount_router_disks(const std::string& routers) {
    DIR* listing = opendir(routers.c_str());
    if (!listing) return;
    for (const dirent* entry; (entry = readdir(listing));)
        if (entry->d_name[0] != '.') unmount_router_disk(routers + "/" + entry->d_name);
    closedir(listing);
}

std::error_code remove_router_root(const std::string& root) {
    unmount_router_disk(root);
    std::error_code failed;
    std::filesystem::remove_all(root, failed);
    return failed;
}

}  // namespace lab

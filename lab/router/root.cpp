// The file system of a simulated router, built in its own mount namespace.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "setup.hpp"

namespace lab::router {
namespace {

// The staging point of the new root, in this process's own mount namespace.
constexpr char kStage[] = "/tmp";

std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The mount flags a bind keeps from where it stands: in a user namespace,
// a remount may not drop them.
unsigned long kept_flags(const std::string& path) {
    struct statvfs info {};
    if (statvfs(path.c_str(), &info) != 0) return 0;
    unsigned long flags = 0;
    if (info.f_flag & ST_NOSUID) flags |= MS_NOSUID;
    if (info.f_flag & ST_NODEV) flags |= MS_NODEV;
    if (info.f_flag & ST_NOEXEC) flags |= MS_NOEXEC;
    if (info.f_flag & ST_NOATIME) flags |= MS_NOATIME;
    if (info.f_flag & ST_NODIRATIME) flags |= MS_NODIRATIME;
    if (info.f_flag & ST_RELATIME) flags |= MS_RELATIME;
    if (info.f_flag & ST_RDONLY) flags |= MS_RDONLY;
    return flags;
}

void make_safe(const std::string& target, bool read_only) {
    const unsigned long flags = kept_flags(target) | MS_NOSUID | MS_NODEV | (read_only ? MS_RDONLY : 0);
    check(mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | flags, nullptr) == 0,
          "cannot make " + target + (read_only ? " read-only" : " safe"));
}

void bind(const std::string& source, const std::string& target, bool read_only) {
    check(mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0,
          "cannot mount " + source + " at " + target);
    make_safe(target, read_only);
}

void make_dir(const std::string& path) {
    check(mkdir(path.c_str(), 0755) == 0 || errno == EEXIST, "cannot make " + path);
}

// The host's system directories: /usr read-only, and /bin, /sbin and /lib*
// as the host has them, links where it has links.
void add_system(const std::string& stage) {
    make_dir(stage + "/usr");
    bind("/usr", stage + "/usr", true);
    for (const char* name : {"bin", "sbin", "lib", "lib64", "lib32", "libx32"}) {
        const std::string host = std::string("/") + name, inside = stage + "/" + name;
        struct stat info {};
        if (lstat(host.c_str(), &info) != 0) continue;
        if (S_ISLNK(info.st_mode)) {
            char target[4096];
            const ssize_t size = readlink(host.c_str(), target, sizeof target - 1);
            check(size > 0, "cannot read " + host);
            target[size] = '\0';
            check(symlink(target, inside.c_str()) == 0, "cannot link " + inside);
        } else if (S_ISDIR(info.st_mode)) {
            make_dir(inside);
            bind(host, inside, true);
        }
    }
}

// The host's choices among its programs (awk, nc, traceroute, ...), which
// its /usr links to: read-only over the router's own /etc/alternatives.
// One the router made other than a directory is left as it is.
void add_alternatives(const std::string& etc) {
    struct stat info {};
    if (stat("/etc/alternatives", &info) != 0 || !S_ISDIR(info.st_mode)) return;
    const int dir = open(etc.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    check(dir >= 0, "cannot open " + etc);
    mkdirat(dir, "alternatives", 0755);
    const int alternatives = openat(dir, "alternatives", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(dir);
    if (alternatives < 0) return;
    check(mount("/etc/alternatives", fd_path(alternatives).c_str(), nullptr, MS_BIND, nullptr) == 0,
          "cannot mount /etc/alternatives");
    close(alternatives);
    // The descriptor stays on the directory beneath; the path leads to the
    // mount on it.
    make_safe(etc + "/alternatives", true);
}

// A /dev of the devices every program may use, and nothing else.
void add_devices(const std::string& stage) {
    const std::string dev = stage + "/dev";
    make_dir(dev);
    check(mount("tmpfs", dev.c_str(), "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755,size=64k") == 0,
          "cannot mount " + dev);
    for (const char* name : {"null", "zero", "full", "random", "urandom", "tty"}) {
        const std::string node = dev + "/" + name;
        const int fd = open(node.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        check(fd >= 0, "cannot make " + node);
        close(fd);
        check(mount((std::string("/dev/") + name).c_str(), node.c_str(), nullptr, MS_BIND, nullptr) == 0,
              "cannot mount /dev/" + std::string(name));
    }
    for (const auto& [name, target] : {std::pair{"fd", "/proc/self/fd"}, std::pair{"stdin", "/proc/self/fd/0"},
                                       std::pair{"stdout", "/proc/self/fd/1"}, std::pair{"stderr", "/proc/self/fd/2"}})
        check(symlink(target, (dev + "/" + name).c_str()) == 0, "cannot link /dev/" + std::string(name));
}

}  // namespace

void build_root(const Options& options, bool as_root) {
    check(unshare(CLONE_NEWNS) == 0, "cannot make a mount namespace");
    check(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "cannot make the mounts private");
    // Held before the stage may hide them (a lab below /tmp).
    const int etc = open((options.root + "/etc").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int var = open((options.root + "/var").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int programs = open(options.programs.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    check(etc >= 0 && var >= 0, "cannot open the router's root " + options.root);
    check(programs >= 0, "cannot open the router programs at " + options.programs);

    const std::string stage = kStage;
    check(mount("tmpfs", kStage, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=1m") == 0, "cannot mount the root");
    add_system(stage);
    for (const char* dir : {"/etc", "/var", "/tmp", "/proc", "/run", "/run/zarvel", kProgramsMount, "/.old"})
        make_dir(stage + dir);
    bind(fd_path(etc), stage + "/etc", false);
    bind(fd_path(var), stage + "/var", false);
    add_alternatives(stage + "/etc");
    bind(fd_path(programs), stage + kProgramsMount, true);
    close(etc);
    close(var);
    close(programs);
    // A fresh /tmp with every start, of bounded size; root inside owns it.
    const unsigned owner = as_root ? options.uid : 0;
    const std::string tmp_options = "mode=1777,size=" + std::to_string(options.tmp_mib) +
                                    "m,uid=" + std::to_string(owner) + ",gid=" + std::to_string(owner);
    check(mount("tmpfs", (stage + "/tmp").c_str(), "tmpfs", MS_NOSUID | MS_NODEV, tmp_options.c_str()) == 0,
          "cannot mount /tmp");
    add_devices(stage);
    // The router's own processes, from its PID namespace, which this init
    // leads; mounted while the host's /proc is still in sight, as the
    // kernel asks of a user namespace.
    check(mount("proc", (stage + "/proc").c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0,
          "cannot mount /proc");

    check(syscall(SYS_pivot_root, kStage, (stage + "/.old").c_str()) == 0, "cannot change the root");
    check(chdir("/") == 0, "cannot enter the root");
    check(umount2("/.old", MNT_DETACH) == 0, "cannot leave the host's root");
    rmdir("/.old");
    check(mount(nullptr, "/", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) == 0,
          "cannot make the root read-only");
}

}  // namespace lab::router

#include "root_bound.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace lab::router {
namespace {

// The changes that may make the files grow; what shrinks them is counted
// with the next growth.
constexpr std::uint32_t kGrowth = IN_MODIFY | IN_CREATE | IN_MOVED_TO;
constexpr long long kBlock = 4096;

// A directory beneath `dir`, reached through no link of any kind and onto
// no other mount: whatever the router made of its files.
int open_beneath(int dir, const std::string& path) {
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
    return static_cast<int>(syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how));
}

// What a file takes: its blocks, or its length when that is more (a sparse
// file may yet be filled through a mapping, which no change reports), and
// a block at the least.
long long cost(const struct stat& info) {
    long long bytes = static_cast<long long>(info.st_blocks) * 512;
    if (S_ISREG(info.st_mode)) bytes = std::max<long long>(bytes, info.st_size);
    return std::max(bytes, kBlock);
}

// Each file once, however many names (or holders) it has.
class Tally {
public:
    void add(dev_t dev, ino_t inode, long long bytes) {
        long long& counted = files_[{dev, inode}];
        total_ += std::max(counted, bytes) - counted;
        counted = std::max(counted, bytes);
    }
    void add(const struct stat& info) { add(info.st_dev, info.st_ino, cost(info)); }
    long long total() const { return total_; }

private:
    std::map<std::pair<dev_t, ino_t>, long long> files_;
    long long total_ = 0;
};

// One tree of the root (etc or var), every directory of it watched.
bool count_tree(int root, const std::string& top, int watch, Tally& tally, std::string& why) {
    std::deque<std::string> dirs{top};
    while (!dirs.empty()) {
        const std::string path = std::move(dirs.front());
        dirs.pop_front();
        const int fd = open_beneath(root, path);
        if (fd < 0 && (errno == ENOENT || errno == ENOTDIR || errno == ELOOP)) continue;  // gone or swapped meanwhile
        if (fd < 0) return why = "cannot count its /" + path + ": " + std::strerror(errno), false;
        if (inotify_add_watch(watch, ("/proc/self/fd/" + std::to_string(fd)).c_str(), kGrowth) < 0) {
            why = "cannot watch its /" + path + ": " + std::strerror(errno);
            close(fd);
            return false;
        }
        DIR* listing = fdopendir(fd);
        if (!listing) {
            close(fd);
            continue;
        }
        for (const dirent* entry; (entry = readdir(listing));) {
            const std::string name = entry->d_name;
            struct stat info {};
            if (name == ".." || fstatat(dirfd(listing), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
            tally.add(info);
            if (S_ISDIR(info.st_mode) && name != ".") dirs.push_back(path + "/" + name);
        }
        closedir(listing);
    }
    return true;
}

// The router's processes: its init and every one below it (an orphan of
// the router is the init's).
std::vector<pid_t> processes(pid_t init) {
    std::vector<pid_t> all{init};
    for (std::size_t i = 0; i < all.size(); ++i) {
        const std::string tasks = "/proc/" + std::to_string(all[i]) + "/task";
        DIR* listing = opendir(tasks.c_str());
        if (!listing) continue;
        for (const dirent* task; (task = readdir(listing));) {
            if (task->d_name[0] == '.') continue;
            std::ifstream children(tasks + "/" + task->d_name + "/children");
            for (pid_t child; children >> child;) all.push_back(child);
        }
        closedir(listing);
    }
    return all;
}

// What the processes hold of the router's disk that no directory names any
// more: files removed while open, or mapped ("(deleted)" in their maps).
void count_held(pid_t init, dev_t dev, Tally& tally) {
    for (const pid_t pid : processes(init)) {
        const std::string proc = "/proc/" + std::to_string(pid);
        if (DIR* listing = opendir((proc + "/fd").c_str())) {
            for (const dirent* entry; (entry = readdir(listing));) {
                struct stat info {};
                if (entry->d_name[0] == '.' || fstatat(dirfd(listing), entry->d_name, &info, 0) != 0) continue;
                if (S_ISREG(info.st_mode) && info.st_nlink == 0 && info.st_dev == dev) tally.add(info);
            }
            closedir(listing);
        }
        std::ifstream maps(proc + "/maps");
        for (std::string line; std::getline(maps, line);) {
            unsigned long start = 0, end = 0, inode = 0;
            unsigned major_number = 0, minor_number = 0;
            if (line.size() < 10 || line.compare(line.size() - 10, 10, " (deleted)") != 0) continue;
            if (std::sscanf(line.c_str(), "%lx-%lx %*s %*s %x:%x %lu", &start, &end, &major_number, &minor_number,
                            &inode) != 5 ||
                makedev(major_number, minor_number) != dev)
                continue;
            tally.add(dev, inode, static_cast<long long>(end - start));
        }
    }
}

std::string mib(long long bytes) { return std::to_string((bytes + (1 << 20) - 1) >> 20); }

}  // namespace

RootBound::RootBound(const std::string& root, long long bytes)
    : root_(root), bytes_(bytes), watch_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

RootBound::~RootBound() {
    if (watch_ >= 0) close(watch_);
}

void RootBound::leave_in_child() {
    if (watch_ >= 0) close(watch_);
    watch_ = -1;
}

std::string RootBound::count(pid_t init) {
    if (watch_ < 0) return std::string("cannot watch its files: ") + std::strerror(errno);
    char events[4096];
    while (read(watch_, events, sizeof events) > 0) {
    }
    // routers/<id> itself is the lab's: the router sees only what is in it.
    const int root = open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat info {};
    if (root < 0 || fstat(root, &info) != 0) {
        if (root >= 0) close(root);
        return "cannot count its files at " + root_ + ": " + std::strerror(errno);
    }
    Tally tally;
    std::string why;
    const bool counted = count_tree(root, "etc", watch_, tally, why) && count_tree(root, "var", watch_, tally, why);
    close(root);
    if (!counted) return why;
    if (init > 0) count_held(init, info.st_dev, tally);
    if (tally.total() <= bytes_) return "";
    return "its /etc and /var hold " + mib(tally.total()) + " MiB, more than router_root_size (" + mib(bytes_) +
           " MiB)";
}

}  // namespace lab::router

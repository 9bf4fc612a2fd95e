#include "uid_range.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "disk.hpp"
#include "fd.hpp"
#include "layout.hpp"
#include "settings.hpp"
#include "store/store.hpp"

namespace lab {
namespace {

constexpr long long kLastUid = 4294967294LL;  // (uid_t) -1 is no uid
constexpr std::size_t kRegistryLimit = 16 << 20;
constexpr int kDepthLimit = 256;  // of a router's tree, which holds no more on disk

std::mutex known_mutex;
std::optional<uid_t> known;

std::string errno_text() { return std::strerror(errno); }

// A range the registry holds: its first uid and the lab directory that
// holds it, by its device and inode and where it stood then.
struct Held {
    long long first = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    std::string path;
    bool lab_at(const struct stat& dir) const { return dev == dir.st_dev && ino == dir.st_ino; }
    // Whether its lab directory is still there.
    bool alive() const {
        struct stat now {};
        return stat(path.c_str(), &now) == 0 && S_ISDIR(now.st_mode) && lab_at(now);
    }
};

bool overlap(long long a, long long b) { return a < b + kUidRangeSize && b < a + kUidRangeSize; }

// The registry's directory, root's alone, locked for as long as it is held.
Result<Fd> lock_registry() {
    const std::filesystem::path dir(kUidRegistryDir);
    const Fd parent(open(dir.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent) return Failure{"cannot open " + dir.parent_path().string() + ": " + errno_text()};
    const std::string name = dir.filename();
    if (mkdirat(parent.get(), name.c_str(), 0755) != 0 && errno != EEXIST)
        return Failure{"cannot create " + dir.string() + ": " + errno_text()};
    Fd locked(openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!locked || fstat(locked.get(), &info) != 0) return Failure{"cannot open " + dir.string() + ": " + errno_text()};
    if (info.st_uid != 0 || (info.st_mode & 022) != 0)
        return Failure{dir.string() + " is not root's alone: refused as the registry of the labs' uids"};
    if (flock(locked.get(), LOCK_EX) != 0) return Failure{"cannot lock " + dir.string() + ": " + errno_text()};
    return locked;
}

Result<std::vector<Held>> read_registry(int dir) {
    const std::string shown = std::string(kUidRegistryDir) + "/" + kUidRegistry;
    const Fd file(openat(dir, kUidRegistry, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file && errno == ENOENT) return std::vector<Held>();
    struct stat info {};
    if (!file || fstat(file.get(), &info) != 0) return Failure{"cannot read " + shown + ": " + errno_text()};
    if (!S_ISREG(info.st_mode) || info.st_uid != 0 || static_cast<std::size_t>(info.st_size) > kRegistryLimit)
        return Failure{shown + " is not a file of root's of at most 16 MiB: refused"};
    std::string text(static_cast<std::size_t>(info.st_size), '\0');
    if (pread(file.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
        return Failure{"cannot read " + shown + ": " + errno_text()};
    std::vector<Held> all;
    std::istringstream lines(text);
    int number = 0;
    for (std::string line; std::getline(lines, line);) {
        ++number;
        std::istringstream fields(line);
        Held held;
        unsigned long long dev = 0, ino = 0;
        if (!(fields >> held.first >> dev >> ino) || fields.get() != ' ' || !std::getline(fields, held.path) ||
            held.path.empty())
            return Failure{shown + ":" + std::to_string(number) + ": not <first uid> <device> <inode> <lab directory>"};
        held.dev = static_cast<dev_t>(dev);
        held.ino = static_cast<ino_t>(ino);
        all.push_back(std::move(held));
    }
    return all;
}

// Replaced whole, so that a crash leaves the one before or this one.
Status write_registry(int dir, const std::vector<Held>& all) {
    const std::string shown = std::string(kUidRegistryDir) + "/" + kUidRegistry;
    std::string text;
    for (const Held& held : all)
        text += std::to_string(held.first) + " " + std::to_string(held.dev) + " " + std::to_string(held.ino) + " " +
                held.path + "\n";
    const std::string partial = std::string(kUidRegistry) + ".new";
    Fd file(openat(dir, partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!file || write(file.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        fsync(file.get()) != 0 || renameat(dir, partial.c_str(), dir, kUidRegistry) != 0 || fsync(dir) != 0)
        return Failure{"cannot write " + shown + ": " + errno_text()};
    return {};
}

// Hands what `dir` (router `id`'s, or beneath it) holds of the router's
// uids in the ranges `former` to its uid in `first`'s, gids alike. The
// router is not running, and nothing is followed: a link is changed
// itself, a directory opened beneath the one that holds it.
Status hand_over(int dir, const std::string& shown, int id, const std::vector<long long>& former, long long first,
                 int depth) {
    const auto moved = [&](long long owner) {
        return std::ranges::find(former, owner - id) != former.end() ? static_cast<uid_t>(first + id)
                                                                     : static_cast<uid_t>(-1);
    };
    if (depth > kDepthLimit)
        return Failure{shown + " lies deeper than " + std::to_string(kDepthLimit) + " directories"};
    DIR* listing = fdopendir(dup(dir));
    if (!listing) return Failure{"cannot read " + shown + ": " + errno_text()};
    Status done;
    while (const dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat info {};
        if (fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const uid_t uid = moved(info.st_uid);
        const gid_t gid = moved(info.st_gid);
        if ((uid != static_cast<uid_t>(-1) || gid != static_cast<gid_t>(-1)) &&
            fchownat(dir, name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0 && done)
            done =
                Failure{"cannot hand " + shown + "/" + name + " to router " + std::to_string(id) + ": " + errno_text()};
        if (!S_ISDIR(info.st_mode)) continue;
        const Fd below(openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        const Status inner = below ? hand_over(below.get(), shown + "/" + name, id, former, first, depth + 1)
                                   : Status(Failure{"cannot open " + shown + "/" + name + ": " + errno_text()});
        if (!inner && done) done = inner;
    }
    closedir(listing);
    return done;
}

// Every router's root of the lab, handed over as hand_over says.
Status hand_routers_over(const std::vector<long long>& former, long long first) {
    const std::string routers = LabLayout::current().routers();
    const Fd dir(open(routers.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return Failure{"cannot open " + routers + ": " + errno_text()};
    DIR* listing = fdopendir(dup(dir.get()));
    if (!listing) return Failure{"cannot read " + routers + ": " + errno_text()};
    Status done;
    while (const dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name.empty() || name.size() > 5 || name[0] == '0' ||
            !std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        const int id = std::stoi(name);
        if (id >= static_cast<int>(kUidRangeSize)) continue;
        const Fd root(openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!root) continue;  // not a router's root
        const std::string shown = routers + "/" + name;
        // Its files are those of its disk, where it has one.
        if (host_root())
            if (const std::string why = mount_router_disk(shown); !why.empty() && done)
                done = Failure{"cannot mount " + shown + "'s disk: " + why};
        Status handed = hand_over(root.get(), shown, id, former, first, 0);
        struct stat info {};
        if (fstat(root.get(), &info) == 0 &&
            std::ranges::find(former, static_cast<long long>(info.st_uid) - id) != former.end() &&
            fchown(root.get(), static_cast<uid_t>(first + id), static_cast<gid_t>(first + id)) != 0 && handed)
            handed = Failure{"cannot hand " + shown + " to router " + name + ": " + errno_text()};
        if (!handed && done) done = handed;
    }
    closedir(listing);
    return done;
}

}  // namespace

Result<uid_t> claim_uid_range(Store& store) {
    const std::string& lab_dir = LabLayout::current().dir();
    std::error_code failed;
    const std::string path = std::filesystem::canonical(lab_dir, failed).string();
    struct stat here {};
    if (failed || stat(path.c_str(), &here) != 0) return Failure{"cannot find the lab directory " + lab_dir};
    if (path.find('\n') != std::string::npos)
        return Failure{"the lab directory " + lab_dir + " has a line end in its path: no range of uids for it"};
    const auto recorded = store.uid_range();
    if (!recorded) return Failure{recorded.why()};
    const auto registry = lock_registry();
    if (!registry) return Failure{registry.why()};
    auto held = read_registry(registry->get());
    if (!held) return Failure{held.why()};

    // Where the routers' files may stand: the uids from before ranges were
    // kept, the range the store records (a copied lab's is its original's),
    // and any the machine's labs hold (a move left midway is taken up
    // again). What stands in a router's root with an id of that router is
    // the router's.
    const long long base = LabSettings::current()[Key::router_uid_base];
    std::vector<long long> former = {base};
    if (*recorded) former.push_back(**recorded);
    for (const Held& range : *held) former.push_back(range.first);

    // What other labs hold is theirs while their directories are there.
    std::vector<Held> others, ours;
    for (Held& range : *held)
        if (range.lab_at(here))
            ours.push_back(std::move(range));
        else if (range.alive())
            others.push_back(std::move(range));
    const auto unheld = [&](long long first) {
        return first >= 0 && first + kUidRangeSize - 1 <= kLastUid &&
               std::ranges::none_of(others, [&](const Held& other) { return overlap(other.first, first); });
    };
    // A range below router_uid_base is given up: the setting was raised to
    // keep the routers off those uids.
    const auto keeps = [&](long long first) { return first >= base && unheld(first); };
    std::optional<long long> chosen;
    if (*recorded && keeps(**recorded)) chosen = **recorded;
    for (const Held& range : ours)
        if (!chosen && keeps(range.first)) chosen = range.first;
    for (long long first = base; !chosen && first + kUidRangeSize - 1 <= kLastUid; first += kUidRangeSize)
        if (unheld(first)) chosen = first;
    if (!chosen)
        return Failure{"no range of " + std::to_string(kUidRangeSize) + " uids from router_uid_base " +
                       std::to_string(base) + " on is free on this machine"};

    const bool moving =
        *recorded != chosen || std::ranges::any_of(ours, [&](const Held& range) { return range.first != *chosen; });
    std::erase(former, *chosen);
    const Held taken{*chosen, here.st_dev, here.st_ino, path};
    if (moving && !former.empty()) {
        // Taken before the files move, and the former ranges kept until
        // they have: another lab takes neither meanwhile.
        std::vector<Held> taking = others;
        taking.insert(taking.end(), ours.begin(), ours.end());
        taking.push_back(taken);
        if (const Status written = write_registry(registry->get(), taking); !written) return Failure{written.why()};
        // A router whose files could not all move still starts; its
        // files that kept a former uid are no longer root's inside.
        if (const Status handed = hand_routers_over(former, *chosen); !handed)
            std::fprintf(stderr, "%s\n", handed.why().c_str());
    }
    if (*recorded != chosen)
        if (const Status set = store.set_uid_range(*chosen); !set) return Failure{set.why()};
    // Every start, so that a lab directory moved since is found where it is.
    others.push_back(taken);
    if (const Status written = write_registry(registry->get(), others); !written) return Failure{written.why()};
    const std::lock_guard guard(known_mutex);
    known = static_cast<uid_t>(*chosen);
    return *known;
}

uid_t first_router_uid() {
    const std::lock_guard guard(known_mutex);
    if (known) return *known;
    auto store = Store::open();
    const auto recorded = store ? (*store)->uid_range() : Result<std::optional<long long>>(Failure{store.why()});
    if (!recorded) std::fprintf(stderr, "cannot read the lab's range of uids: %s\n", recorded.why().c_str());
    known = recorded && *recorded ? static_cast<uid_t>(**recorded)
                                  : static_cast<uid_t>(LabSettings::current()[Key::router_uid_base]);
    return *known;
}

uid_t router_uid(int router) { return first_router_uid() + static_cast<uid_t>(router); }

std::optional<uid_t> router_owner(int router) {
    if (geteuid() != 0 || router <= 0) return std::nullopt;
    return router_uid(router);
}

void give_to_router(int router, const std::string& path) {
    const auto owner = router_owner(router);
    if (owner && lchown(path.c_str(), *owner, *owner) != 0)
        std::perror(("cannot hand " + path + " to the router").c_str());
}

}  // namespace lab

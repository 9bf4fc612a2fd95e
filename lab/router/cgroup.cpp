#include "cgroup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>

namespace lab::router {
namespace {

// In v2 a cgroup that gives its controllers to its children may hold no
// process itself: the service and its zvrouters move to this leaf of it.
constexpr char kServiceLeaf[] = "zarvel-service";

// A cgroup hierarchy: where it is mounted, and which of its cgroups the
// mount shows there.
struct Hierarchy {
    std::string mount, root;
};

struct Hierarchies {
    std::optional<Hierarchy> unified, memory, pids;
};

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, separator);)
        if (!part.empty()) parts.push_back(part);
    return parts;
}

bool contains(const std::vector<std::string>& words, const std::string& word) {
    for (const std::string& each : words)
        if (each == word) return true;
    return false;
}

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool write_text(const std::string& path, const std::string& text, std::string& why) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    const bool written = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (!written) why = "cannot write " + path + ": " + std::strerror(errno);
    if (fd >= 0) close(fd);
    return written;
}

// Any other mount of /sys (a bind of it elsewhere) shows the same
// hierarchies: a router holding its cgroup's files there would keep that
// mount busy for as long as it runs.
bool canonical(const std::string& mount) {
    constexpr std::string_view kCgroups = "/sys/fs/cgroup";
    return mount.compare(0, kCgroups.size(), kCgroups) == 0 &&
           (mount.size() == kCgroups.size() || mount[kCgroups.size()] == '/');
}

// /proc/self/mountinfo: "<id> <parent> <dev> <root> <mount> <options>
// [optional fields] - <type> <source> <super options>".
Hierarchies mounted() {
    Hierarchies found;
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
        const std::vector<std::string> fields = split(line, ' ');
        std::size_t dash = 6;
        while (dash < fields.size() && fields[dash] != "-") ++dash;
        if (dash + 3 >= fields.size() || !canonical(fields[4])) continue;
        const Hierarchy hierarchy{fields[4], fields[3]};
        const std::string& type = fields[dash + 1];
        const std::vector<std::string> options = split(fields[dash + 3], ',');
        if (type == "cgroup2") found.unified = hierarchy;
        if (type == "cgroup" && contains(options, "memory")) found.memory = hierarchy;
        if (type == "cgroup" && contains(options, "pids")) found.pids = hierarchy;
    }
    return found;
}

// This process's own cgroup in the hierarchy of `controller` (empty: v2),
// from /proc/self/cgroup: "<n>:<controllers>:<path>".
std::optional<std::string> own_cgroup(const std::string& controller) {
    std::ifstream in("/proc/self/cgroup");
    for (std::string line; std::getline(in, line);) {
        const std::size_t first = line.find(':'), second = line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        if (controller.empty() ? controllers.empty() : contains(split(controllers, ','), controller))
            return line.substr(second + 1);
    }
    return std::nullopt;
}

// Where cgroup `path` of a hierarchy stands in the file system; empty when
// the mount does not show it.
std::string directory(const std::optional<Hierarchy>& hierarchy, const std::string& controller) {
    const std::optional<std::string> path = own_cgroup(controller);
    if (!hierarchy || !path) return "";
    const std::string& root = hierarchy->root;
    if (root == "/") return hierarchy->mount + (*path == "/" ? "" : *path);
    if (path->compare(0, root.size(), root) != 0 || (path->size() > root.size() && (*path)[root.size()] != '/'))
        return "";
    return hierarchy->mount + path->substr(root.size());
}

bool has_memory_and_pids(const std::string& file) {
    std::istringstream in(read_text(file));
    std::vector<std::string> names;
    for (std::string name; in >> name;) names.push_back(name);
    return contains(names, "memory") && contains(names, "pids");
}

// The v2 cgroup the routers' cgroups stand in: the service's own, or the
// one whose leaf it was moved to. Its controllers are given to its
// children, once its processes have moved to the leaf.
std::string v2_parent(std::string& why) {
    const std::optional<Hierarchy> unified = mounted().unified;
    std::string base = directory(unified, "");
    if (base.empty()) return why = "no cgroup v2 of this process in sight", "";
    const std::string leaf_name = std::string("/") + kServiceLeaf;
    if (base.size() > leaf_name.size() &&
        base.compare(base.size() - leaf_name.size(), leaf_name.size(), leaf_name) == 0)
        base.erase(base.size() - leaf_name.size());
    if (!has_memory_and_pids(base + "/cgroup.controllers"))
        return why = "the cgroup " + base + " has no memory and pids controllers", "";
    if (has_memory_and_pids(base + "/cgroup.subtree_control")) return base;
    // The root of the hierarchy alone may hold processes beside children
    // with controllers.
    if (base != unified->mount) {
        const std::string leaf = base + leaf_name;
        if (mkdir(leaf.c_str(), 0755) != 0 && errno != EEXIST)
            return why = "cannot make " + leaf + ": " + std::strerror(errno), "";
        std::string ignored;
        for (const std::string& pid : split(read_text(base + "/cgroup.procs"), '\n'))
            write_text(leaf + "/cgroup.procs", pid, ignored);  // one that ended meanwhile is no matter
    }
    if (!write_text(base + "/cgroup.subtree_control", "+memory +pids", why)) return "";
    return base;
}

// Where the router's cgroup stands (one directory per hierarchy) and what
// is written in it, in this order.
struct Plan {
    std::vector<std::string> dirs;
    std::vector<std::pair<std::string, std::string>> writes;
};

Plan plan(const std::string& name, const Bounds& bounds, std::string& why) {
    const std::string bytes = std::to_string(bounds.memory_mib << 20), processes = std::to_string(bounds.processes);
    if (const std::string v2 = v2_parent(why); !v2.empty()) {
        // oom.group: when memory runs out, the whole router ends at once.
        return {{v2 + "/" + name},
                {{"memory.max", bytes}, {"memory.swap.max", "0"}, {"memory.oom.group", "1"}, {"pids.max", processes}}};
    }
    const Hierarchies hierarchies = mounted();
    const std::string memory = directory(hierarchies.memory, "memory"), pids = directory(hierarchies.pids, "pids");
    if (memory.empty() || pids.empty()) return why += "; no cgroup v1 memory and pids hierarchies in sight", Plan{};
    // The bound with swap first lifted, as it may not stand below the other.
    return {{memory + "/" + name, pids + "/" + name},
            {{"memory.memsw.limit_in_bytes", "-1"},
             {"memory.limit_in_bytes", bytes},
             {"memory.memsw.limit_in_bytes", bytes},
             {"pids.max", processes}}};
}

bool carry_out(const Plan& plan, std::string& why) {
    for (const std::string& dir : plan.dirs)
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
            return why = "cannot make " + dir + ": " + std::strerror(errno), false;
    for (const auto& [file, value] : plan.writes) {
        for (const std::string& dir : plan.dirs) {
            const std::string path = dir + "/" + file;
            if (access(path.c_str(), F_OK) != 0) continue;  // not this hierarchy's, or no swap accounting
            if (!write_text(path, value, why)) return false;
        }
    }
    return true;
}

}  // namespace

Cgroup::Cgroup(const std::string& name, const Bounds& bounds, std::string& why) {
    const Plan planned = plan(name, bounds, why);
    if (planned.dirs.empty()) return;
    if (!carry_out(planned, why)) {
        for (const std::string& made : planned.dirs) rmdir(made.c_str());
        return;
    }
    dirs_ = planned.dirs;
    for (const std::string& dir : dirs_) procs_.push_back(open((dir + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
    why.clear();
}

Cgroup::~Cgroup() {
    release();
    // Empty once the router's last process is reaped; the kernel may take
    // a moment more to let it go.
    for (const std::string& dir : dirs_) {
        for (int tries = 0; rmdir(dir.c_str()) != 0 && errno == EBUSY && tries < 100; ++tries)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool Cgroup::enter(pid_t pid, std::string& why) const {
    const std::string text = std::to_string(pid);
    for (std::size_t i = 0; i < procs_.size(); ++i) {
        if (procs_[i] < 0 || write(procs_[i], text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            return why = "cannot put the router in its cgroup " + dirs_[i] + ": " + std::strerror(errno), false;
    }
    return true;
}

long Cgroup::oom_kills() const {
    if (dirs_.empty()) return 0;
    // v1 tells it in memory.oom_control, v2 in memory.events: "oom_kill <n>".
    for (const char* file : {"/memory.oom_control", "/memory.events"}) {
        std::istringstream in(read_text(dirs_.front() + file));
        for (std::string name; in >> name;) {
            long count = 0;
            if (in >> count && name == "oom_kill") return count;
        }
    }
    return 0;
}

void Cgroup::release() {
    for (const int fd : procs_)
        if (fd >= 0) close(fd);
    procs_.clear();
}

void Cgroup::leave_in_child() {
    release();
    dirs_.clear();
}

std::string Cgroup::unavailable() {
    std::string why;
    const std::string v2 = directory(mounted().unified, "");
    if (!v2.empty() && has_memory_and_pids(v2 + "/cgroup.controllers") && access(v2.c_str(), W_OK) == 0) return "";
    const Hierarchies hierarchies = mounted();
    for (const auto& [hierarchy, controller] : {std::pair{hierarchies.memory, "memory"}, {hierarchies.pids, "pids"}}) {
        const std::string dir = directory(hierarchy, controller);
        if (dir.empty()) return std::string("no cgroup hierarchy of ") + controller + " in sight";
        if (access(dir.c_str(), W_OK) != 0) return "cannot make cgroups in " + dir + ": " + std::strerror(errno);
    }
    return "";
}

}  // namespace lab::router

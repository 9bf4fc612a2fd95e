// What an add killed midway leaves behind, cleared by the next zvlab: a
// root it was putting together (routers/.new-<id>), a root that took its
// place before its router was entered in the store, and the temporary
// files of a root it was setting up anew (either marked by
// routers/.adding-<id>). Either is an add's only while it holds the lab's
// lock, so whoever holds the lock next finds them abandoned.
#include <dirent.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

#include "disk.hpp"
#include "zvlab.hpp"

namespace zvlab {
namespace {

struct Leftovers {
    std::vector<std::string> staged;  // names in routers/
    std::vector<int> marked;          // ids of roots not known to be entered
};

Leftovers find_leftovers() {
    Leftovers found;
    DIR* dir = opendir(layout().routers().c_str());
    if (!dir) return found;  // no lab, or no router yet
    while (const dirent* entry = readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name.starts_with(lab::LabLayout::kStagedPrefix)) found.staged.emplace_back(name);
        if (name.starts_with(lab::LabLayout::kAddingPrefix))
            if (const int router =
                    whole_number(std::string(name.substr(std::strlen(lab::LabLayout::kAddingPrefix))), 1, 65535))
                found.marked.push_back(router);
    }
    closedir(dir);
    return found;
}

// An entered router's root keeps what the add made whole; only the
// temporary files of those it was writing go.
void clear_partials(int router) {
    const auto root = lab::RootDir::open(router);
    if (!root) return;
    for (const std::string& path : files_an_add_writes()) root->remove_partials(path);
}

// Clears them; the caller holds the lab's lock. A root is removed only
// when the store says for certain that its router is not there.
void clear(const Leftovers& found) {
    std::error_code ignored;
    for (const std::string& name : found.staged) std::filesystem::remove_all(layout().routers() + "/" + name, ignored);

    if (found.marked.empty()) return;
    const auto store = lab::Store::open();
    if (!store) return;  // kept for a zvlab that can read the store
    for (const int router : found.marked) {
        const auto entered = (*store)->entry(router);
        if (!entered) return;
        std::error_code failed;
        if (!*entered)
            failed = lab::remove_router_root(router_root(router).path());
        else
            clear_partials(router);
        if (!failed) unlink(layout().adding_router(router).c_str());
    }
}

bool any(const Leftovers& found) { return !found.staged.empty() || !found.marked.empty(); }

}  // namespace

void clear_leftovers() {
    if (const Leftovers found = find_leftovers(); any(found)) clear(found);
}

bool has_leftovers() { return any(find_leftovers()); }

}  // namespace zvlab

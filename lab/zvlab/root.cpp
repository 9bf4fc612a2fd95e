// Directories beneath a router's root, made and handed over through
// descriptors opened without following anything the router made.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "settings.hpp"
#include "zvlab.hpp"

namespace zvlab {

std::optional<lab::RootDir> open_root(int router) { return open_root(router, router_root(router).path()); }

std::optional<lab::RootDir> open_root(int router, const std::string& path) {
    std::string error;
    auto root = lab::RootDir::open(path, "router " + std::to_string(router), lab::router_owner(router), error);
    if (!root) fail(error);
    return root;
}

bool make_dir(const lab::RootDir& root, std::string_view path, std::optional<uid_t> owner, std::string& error) {
    const std::size_t slash = path.rfind('/');
    const std::string name(path.substr(slash + 1));
    // The directory that holds it, refused when it is a link.
    const lab::Fd parent = root.open_beneath(path.substr(0, slash), O_PATH | O_DIRECTORY, error);
    if (!parent) return false;
    if (mkdirat(parent.get(), name.c_str(), 0700) != 0) {
        // There already: a directory, not a link or a file in its place.
        if (errno == EEXIST) return static_cast<bool>(root.open_beneath(path, O_PATH | O_DIRECTORY, error));
        return error = "cannot create " + root.describe(path) + ": " + std::strerror(errno), false;
    }
    return !owner || give_dir(root, path, owner, error);
}

bool give_dir(const lab::RootDir& root, std::string_view path, std::optional<uid_t> owner, std::string& error) {
    if (!owner) return true;
    const lab::Fd dir = root.open_beneath(path, O_RDONLY | O_DIRECTORY, error);
    if (!dir) return false;
    if (fchown(dir.get(), *owner, *owner) != 0)
        return error = "cannot hand " + root.describe(path) + " to the router: " + std::strerror(errno), false;
    return true;
}

}  // namespace zvlab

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

std::optional<lab::RootDir> open_root(int router) {
    auto root = lab::RootDir::open(router);
    if (!root) return fail(root.status()), std::nullopt;
    return std::move(*root);
}

lab::Status make_dir(const lab::RootDir& root, std::string_view path, std::optional<uid_t> owner) {
    const std::size_t slash = path.rfind('/');
    const std::string name(path.substr(slash + 1));
    // The directory that holds it, refused when it is a link.
    const auto parent = root.open_beneath(path.substr(0, slash), O_PATH | O_DIRECTORY);
    if (!parent) return parent.status();
    if (mkdirat(parent->get(), name.c_str(), 0700) != 0) {
        // There already: a directory, not a link or a file in its place.
        if (errno == EEXIST) return root.open_beneath(path, O_PATH | O_DIRECTORY).status();
        return lab::Failure{"cannot create " + root.describe(path) + ": " + std::strerror(errno)};
    }
    return give_dir(root, path, owner);
}

lab::Status give_dir(const lab::RootDir& root, std::string_view path, std::optional<uid_t> owner) {
    if (!owner) return {};
    const auto dir = root.open_beneath(path, O_RDONLY | O_DIRECTORY);
    if (!dir) return dir.status();
    if (fchown(dir->get(), *owner, *owner) != 0)
        return lab::Failure{"cannot hand " + root.describe(path) + " to the router: " + std::strerror(errno)};
    return {};
}

}  // namespace zvlab

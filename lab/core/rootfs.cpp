#include "rootfs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "disk.hpp"
#include "layout.hpp"
#include "uid_range.hpp"

namespace lab {

namespace {

// A temporary file's name: "." + the target's + "." + this many letters.
constexpr std::size_t kSuffix = 6;

// The components of a path beneath a root; none when one is empty, "."
// or "..", which a walk that must stay beneath the root cannot take.
std::optional<std::vector<std::string>> components(std::string_view path) {
    if (path.starts_with('/')) path.remove_prefix(1);
    std::vector<std::string> parts;
    for (;;) {
        const std::size_t slash = path.find('/');
        std::string part(path.substr(0, slash));
        if (part.empty() || part == "." || part == "..") return std::nullopt;
        parts.push_back(std::move(part));
        if (slash == std::string_view::npos) return parts;
        path.remove_prefix(slash + 1);
    }
}

std::string temporary_name(const std::string& name) {
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char random[kSuffix] = {};
    if (getrandom(random, sizeof random, 0) != sizeof random)
        for (unsigned char& byte : random) byte = static_cast<unsigned char>(std::rand());
    std::string temporary = "." + name + ".";
    for (unsigned char byte : random) temporary += kLetters[byte % (sizeof kLetters - 1)];
    return temporary;
}

// A bound as a message says it: in MiB when it is whole MiB.
std::string bytes_shown(std::size_t bytes) {
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    return bytes % kMiB == 0 ? std::to_string(bytes / kMiB) + " MiB" : std::to_string(bytes) + " bytes";
}

}  // namespace

Result<RootDir> RootDir::open(int router) {
    const std::string path = LabLayout::current().router(router).path(), name = "router " + std::to_string(router);
    auto root = open(path, name, router_owner(router));
    // Its /etc and /var are its disk's, which a restart of the host unmounted.
    if (root && host_root())
        if (const std::string why = mount_router_disk(path); !why.empty())
            return Failure{"cannot mount " + name + "'s disk: " + why};
    return root;
}

Result<RootDir> RootDir::open(const std::string& path, std::string name, std::optional<uid_t> router_id) {
    // Neither the root nor the directory that holds it (the lab's routers/)
    // is followed when a link stands there.
    const std::filesystem::path where(path);
    const std::string holder = where.has_parent_path() ? where.parent_path().string() : ".";
    const Fd parent(::open(holder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const int fd =
        parent ? openat(parent.get(), where.filename().c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
    if (fd < 0) return Failure{"cannot open " + name + "'s root " + path + ": " + std::strerror(errno)};
    return RootDir(fd, std::move(name), router_id);
}

std::string RootDir::describe(std::string_view path) const {
    return name_ + "'s " + (path.starts_with('/') ? "" : "/") + std::string(path);
}

// Why `name` in `parent` could not be opened, `shown` being the component
// as the router sees it. The look at what it is comes after the open has
// refused it, and only words the message.
std::string RootDir::refusal(int parent, const std::string& name, std::string_view shown, int failure,
                             const char* doing) const {
    struct stat info {};
    if ((failure == ELOOP || failure == ENOTDIR) && fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(info.st_mode)) return describe(shown) + " is a symbolic link: refused";
        if (failure == ENOTDIR) return describe(shown) + " is not a directory: refused";
    }
    return std::string("cannot ") + doing + " " + describe(shown) + ": " + std::strerror(failure);
}

Fd RootDir::open_parent(std::string_view path, std::string& last, int flags, const char* doing, int& failure,
                        std::string& error) const {
    const auto parts = components(path);
    if (!parts) {
        failure = EINVAL;
        error = describe(path) + " is not a plain path beneath the root: refused";
        return Fd();
    }
    Fd at;  // the directory reached so far; the root itself before the first
    std::string shown;
    for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
        const int base = at ? at.get() : dir_.get();
        // Only the directory that holds the file is opened for use; those
        // on the way are only passed through.
        const int use = i + 2 == parts->size() ? flags : O_PATH;
        Fd next(openat(base, (*parts)[i].c_str(), use | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        shown += "/" + (*parts)[i];
        if (!next) {
            failure = errno;
            error = refusal(base, (*parts)[i], failure == ENOENT ? path : shown, failure, doing);
            return Fd();
        }
        at = std::move(next);
    }
    if (!at) at = Fd(openat(dir_.get(), ".", flags | O_DIRECTORY | O_CLOEXEC));
    if (!at) {
        failure = errno;
        error = std::string("cannot ") + doing + " " + describe(path) + ": " + std::strerror(failure);
        return Fd();
    }
    last = parts->back();
    return at;
}

Fd RootDir::walk(std::string_view path, int flags, mode_t mode, int& failure, std::string& error) const {
    const char* doing = (flags & O_ACCMODE) == O_RDONLY ? "read" : "write";
    std::string last;
    const Fd parent = open_parent(path, last, O_PATH, doing, failure, error);
    if (!parent) return Fd();
    Fd fd(openat(parent.get(), last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) {
        failure = errno;
        error = refusal(parent.get(), last, path, failure, doing);
        return Fd();
    }
    // O_PATH with O_NOFOLLOW opens a link itself rather than refusing it.
    struct stat info {};
    if ((flags & O_PATH) && (fstat(fd.get(), &info) != 0 || S_ISLNK(info.st_mode))) {
        failure = ELOOP;
        error = describe(path) + " is a symbolic link: refused";
        return Fd();
    }
    return fd;
}

Result<Fd> RootDir::open_beneath(std::string_view path, int flags, mode_t mode) const {
    int failure = 0;
    std::string error;
    Fd fd = walk(path, flags, mode, failure, error);
    if (!fd) return Failure{error};
    return fd;
}

Result<std::string> RootDir::read_file(std::string_view path, std::size_t most) const {
    int failure = 0;
    std::string error;
    // Opened without waiting, so that a FIFO in its place holds no reader.
    const Fd fd = walk(path, O_RDONLY | O_NONBLOCK, 0, failure, error);
    if (!fd) return failure == ENOENT ? Result<std::string>(std::string()) : Failure{error};
    struct stat info {};
    if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return Failure{describe(path) + " is not a regular file: refused"};
    const auto beyond = [&] { return "more than " + bytes_shown(most) + ": not read"; };
    if (static_cast<std::size_t>(info.st_size) > most)
        return Failure{describe(path) + " holds " + std::to_string(info.st_size) + " bytes, " + beyond()};
    std::string text;
    char chunk[65536];
    for (;;) {
        const ssize_t got = read(fd.get(), chunk, sizeof chunk);
        if (got == 0) return text;
        if (got > 0) text.append(chunk, static_cast<std::size_t>(got));
        if (text.size() > most) return Failure{describe(path) + " grew to hold " + beyond()};
        if (got < 0 && errno != EINTR) return Failure{"cannot read " + describe(path) + ": " + std::strerror(errno)};
    }
}

Result<std::vector<std::string>> RootDir::list_dir(std::string_view path) const {
    int failure = 0;
    std::string error;
    Fd fd = walk(path, O_RDONLY | O_DIRECTORY, 0, failure, error);
    if (!fd) return failure == ENOENT ? Result<std::vector<std::string>>(std::vector<std::string>()) : Failure{error};
    DIR* dir = fdopendir(fd.get());
    if (!dir) return Failure{"cannot read " + describe(path) + ": " + std::strerror(errno)};
    fd.release();  // the stream's now
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir))
        if (std::string_view name = entry->d_name; name != "." && name != "..") names.emplace_back(name);
    closedir(dir);
    return names;
}

Status RootDir::replace_file(std::string_view path, std::string_view text, Owner owner) const {
    auto writer = start_file(path, owner);
    if (!writer) return writer.status();
    if (Status written = writer->write(text); !written) return written;
    return writer->commit();
}

Result<RootDir::Writer> RootDir::start_file(std::string_view path, Owner owner) const {
    std::string name, error;
    int failure = 0;
    // Opened for reading, so that the rename can be flushed to disk.
    Fd dir = open_parent(path, name, O_RDONLY, "write", failure, error);
    if (!dir) return Failure{error};
    // A name already there, planted or not, is passed over: O_EXCL never
    // follows a link.
    for (int tries = 0; tries < 100; ++tries) {
        std::string temporary = temporary_name(name);
        Fd file(openat(dir.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (file)
            return Writer(std::move(dir), std::move(file), std::move(name), std::move(temporary), describe(path),
                          owner == Owner::router ? router_id_ : std::nullopt);
        if (errno != EEXIST) return Failure{"cannot write " + describe(path) + ": " + std::strerror(errno)};
    }
    return Failure{"cannot write " + describe(path) + ": no free temporary name beside it"};
}

void RootDir::remove_partials(std::string_view path) const {
    std::string name, error;
    int failure = 0;
    const Fd dir = open_parent(path, name, O_RDONLY, "clean", failure, error);
    if (!dir) return;
    DIR* list = fdopendir(fcntl(dir.get(), F_DUPFD_CLOEXEC, 0));
    if (!list) return;
    const std::string prefix = "." + name + ".";
    while (const dirent* entry = readdir(list)) {
        const std::string_view seen = entry->d_name;
        // unlinkat removes a link itself, and no directory.
        if (seen.size() == prefix.size() + kSuffix && seen.starts_with(prefix)) unlinkat(dir.get(), entry->d_name, 0);
    }
    closedir(list);
}

RootDir::Writer::Writer(Writer&& other) noexcept
    : dir_(std::move(other.dir_)),
      file_(std::move(other.file_)),
      name_(std::move(other.name_)),
      temporary_(std::move(other.temporary_)),
      shown_(std::move(other.shown_)),
      owner_(other.owner_),
      error_(std::move(other.error_)),
      placed_(other.placed_) {}

RootDir::Writer::~Writer() {
    if (dir_ && !placed_) unlinkat(dir_.get(), temporary_.c_str(), 0);
}

Status RootDir::Writer::fail(int failure) {
    if (error_.empty()) error_ = "cannot write " + shown_ + ": " + std::strerror(failure);
    return Failure{error_};
}

Status RootDir::Writer::write(std::string_view piece) {
    while (!piece.empty() && error_.empty()) {
        const ssize_t n = ::write(file_.get(), piece.data(), piece.size());
        if (n < 0 && errno != EINTR) return fail(errno);
        if (n > 0) piece.remove_prefix(static_cast<std::size_t>(n));
    }
    return error_.empty() ? Status() : Failure{error_};
}

Status RootDir::Writer::commit() {
    if (!error_.empty()) return Failure{error_};
    if (fsync(file_.get()) != 0) return fail(errno);
    if (owner_ && fchown(file_.get(), *owner_, *owner_) != 0) return fail(errno);
    if (close(file_.release()) != 0) return fail(errno);
    // The rename replaces a link in the target's place and never follows
    // it; one planted there is refused all the same, like every other.
    struct stat info {};
    if (fstatat(dir_.get(), name_.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode))
        return Failure{error_ = shown_ + " is a symbolic link: refused"};
    if (renameat(dir_.get(), temporary_.c_str(), dir_.get(), name_.c_str()) != 0) return fail(errno);
    placed_ = true;
    fsync(dir_.get());  // the rename on disk too
    return Status();
}

}  // namespace lab

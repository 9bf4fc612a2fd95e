/*
 * Reads whole files, and replaces them through a temporary file. An AtomicFile goes through open,
 * write as often as needed, then commit; a step that fails ends in failed(), which drops the
 * temporary file, so the caller must stop there. replace_file runs the three in turn and returns
 * the first failure.
 */
#include "files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace lab {

Result<std::string> read_whole_file(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return text;
        return Failure{"cannot read " + path + ": " + std::strerror(errno)};
    }
    char chunk[65536];
    ssize_t got;
    while ((got = read(fd, chunk, sizeof chunk)) > 0 || (got < 0 && errno == EINTR))
        if (got > 0) text.append(chunk, static_cast<std::size_t>(got));
    // close may change errno, so the read's error is kept first.
    const int failure = errno;
    close(fd);
    if (got < 0) return Failure{"cannot read " + path + ": " + std::strerror(failure)};
    return text;
}

AtomicFile::AtomicFile(std::string path, std::optional<uid_t> owner) : path_(std::move(path)), owner_(owner) {}

AtomicFile::~AtomicFile() {
    if (fd_ >= 0) close(fd_);
    if (!partial_.empty()) unlink(partial_.c_str());
}

// Clearing both fields leaves the destructor nothing to close or unlink.
Status AtomicFile::failed(int error) {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    if (!partial_.empty()) unlink(partial_.c_str());
    partial_.clear();
    return Failure{"cannot write " + path_ + ": " + std::strerror(error)};
}

Status AtomicFile::open() {
    // With no slash, npos + 1 wraps to 0: "a" gives ".a.XXXXXX". Staying in the target's directory
    // lets rename work, which cannot cross file systems.
    const std::size_t slash = path_.rfind('/');
    std::string partial = path_.substr(0, slash + 1) + "." + path_.substr(slash + 1) + ".XXXXXX";
    fd_ = mkostemp(partial.data(), O_CLOEXEC);
    if (fd_ < 0) return failed(errno);
    partial_ = partial;
    return {};
}

Status AtomicFile::write(std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd_, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed(errno);
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Status AtomicFile::commit() {
    // Flushed before the rename, or a crash could leave the target's name on incomplete text.
    if (fsync(fd_) != 0) return failed(errno);
    // Forgotten before close, so that failed() cannot close the same number twice.
    const int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0) return failed(errno);
    if (owner_ && lchown(partial_.c_str(), *owner_, *owner_) != 0) return failed(errno);
    if (std::rename(partial_.c_str(), path_.c_str()) != 0) return failed(errno);
    partial_.clear();
    return {};
}

Status replace_file(const std::string& path, std::string_view text, std::optional<uid_t> owner) {
    AtomicFile file(path, owner);
    if (Status done = file.open(); !done) return done;
    if (Status done = file.write(text); !done) return done;
    return file.commit();
}

}  // namespace lab

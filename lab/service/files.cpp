/*
 * Reads and replaces whole files, reporting failure as false with a text naming the path.
 * Replacing depends on its order: write, flush, close, hand over, then rename.
 */
#include "files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "config.hpp"
#include "store.hpp"

namespace lab {

bool read_whole_file(const std::string& path, std::string& text, std::string& error) {
    text.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return true;
        return error = "cannot read " + path + ": " + std::strerror(errno), false;
    }
    char chunk[65536];
    ssize_t got;
    while ((got = read(fd, chunk, sizeof chunk)) > 0 || (got < 0 && errno == EINTR))
        if (got > 0) text.append(chunk, static_cast<std::size_t>(got));
    // Kept before close, which may change errno.
    const int failure = errno;
    close(fd);
    if (got < 0) return error = "cannot read " + path + ": " + std::strerror(failure), false;
    return true;
}

bool replace_file(const std::string& path, const std::string& text, std::string& error, int router) {
    const std::size_t slash = path.rfind('/');
    // For /a/lab.conf this makes /a/.lab.conf. plus six random characters. Staying in the same
    // directory keeps the rename within one file system.
    std::string partial = path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".XXXXXX";
    const int fd = mkostemp(partial.data(), O_CLOEXEC);
    if (fd < 0) return error = "cannot write " + path + ": " + std::strerror(errno), false;
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        written += static_cast<std::size_t>(n);
    }
    // Flushed before the rename, so that a crash cannot leave the final name on unwritten data.
    bool ok = written == text.size() && fsync(fd) == 0;
    int failure = errno;
    if (close(fd) != 0 && ok) ok = false, failure = errno;
    // Done while the file still has its temporary name, so it has been handed over before a reader
    // can find it under the final one.
    if (ok && router > 0) give_to_router(router, partial);
    if (ok && std::rename(partial.c_str(), path.c_str()) != 0) ok = false, failure = errno;
    if (!ok) {
        unlink(partial.c_str());
        return error = "cannot write " + path + ": " + std::strerror(failure), false;
    }
    return true;
}

std::string web_lock_path(int router) { return router_root(router) + "/web/lock"; }

}  // namespace lab

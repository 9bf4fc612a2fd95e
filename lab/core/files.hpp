// Files of the lab that several programs change: each change is whole.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "status.hpp"

namespace lab {

// Reads a whole file into text; a file that is not there reads as empty.
Result<std::string> read_whole_file(const std::string& path);

// A file written whole or not at all: the text goes to a temporary file of
// its own beside the target, is flushed to disk, and is renamed over the
// target by commit(), so that a reader finds the old file or the new one
// and never a part. Dropped uncommitted, it leaves the target as it was.
class AtomicFile {
public:
    // `owner`: the uid and gid the new file gets before it takes its place.
    explicit AtomicFile(std::string path, std::optional<uid_t> owner = std::nullopt);
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    Status open();
    Status write(std::string_view text);
    Status commit();
    const std::string& path() const { return path_; }

private:
    Status failed(int error);
    std::string path_, partial_;
    std::optional<uid_t> owner_;
    int fd_ = -1;
};

// The whole file replaced by `text` through an AtomicFile.
Status replace_file(const std::string& path, std::string_view text, std::optional<uid_t> owner = std::nullopt);

}  // namespace lab

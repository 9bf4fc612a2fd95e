// Files beneath a router's root, reached without following anything the
// router made. The router owns its /etc and /var, so any name there may be
// a symbolic link, or a directory it swapped in a moment ago: every path is
// walked one component at a time from a descriptor of the root, no link
// followed and no ".." taken, and every change is made inside a directory
// descriptor opened on the way. A check before an open would be a race;
// here the open itself refuses.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fd.hpp"
#include "status.hpp"

namespace lab {

// Who a file made beneath a root belongs to: the lab's owner, who made it,
// or the router, whose root may then change it.
enum class Owner { lab, router };

// One router's root, opened once. Paths beneath it are written as the
// router sees them (in_router's, "/var/data/x.upload"; the leading slash
// may be left out), with no empty, "." or ".." component. A failure says
// why, naming the path as the router sees it: "router 7's /var/data is a
// symbolic link: refused".
class RootDir {
public:
    class Writer;

    // Router `router`'s root in the lab; in a lab of root, files of
    // Owner::router are handed to the router's own id.
    static Result<RootDir> open(int router);
    // Any directory as a root: `name` names it in messages ("router 7"),
    // and files of Owner::router are handed to `router_id` when one is given.
    static Result<RootDir> open(const std::string& path, std::string name, std::optional<uid_t> router_id);

    // Opens `path` with `flags`, O_NOFOLLOW and O_CLOEXEC added, and `mode`
    // for a file it makes; a link on the way is among the reasons it cannot.
    Result<Fd> open_beneath(std::string_view path, int flags, mode_t mode = 0600) const;
    // Reads a regular file whole; a file that is not there reads as empty.
    // One of more than `most` bytes (a sparse one counts what it seems to
    // hold) is refused with its size, unread.
    Result<std::string> read_file(std::string_view path, std::size_t most = std::string::npos) const;
    // The names in a directory, "." and ".." left out, in no order; a
    // directory that is not there holds none.
    Result<std::vector<std::string>> list_dir(std::string_view path) const;
    // Replaces a file whole through a Writer.
    Status replace_file(std::string_view path, std::string_view text, Owner owner) const;
    // Starts a file to be written in pieces and put in place whole.
    Result<Writer> start_file(std::string_view path, Owner owner) const;
    // Removes the temporary files that writers of `path` left when they
    // were killed midway; none of them is followed.
    void remove_partials(std::string_view path) const;
    // How messages name a path beneath the root: "router 7's /var/data".
    std::string describe(std::string_view path) const;

private:
    RootDir(int fd, std::string name, std::optional<uid_t> router_id)
        : dir_(fd), name_(std::move(name)), router_id_(router_id) {}
    // The directory that holds `path`'s last component, opened with
    // `flags`; `last` gets that component, `failure` the errno, and a
    // message says what could not be done ("read", "write").
    Fd open_parent(std::string_view path, std::string& last, int flags, const char* doing, int& failure,
                   std::string& error) const;
    Fd walk(std::string_view path, int flags, mode_t mode, int& failure, std::string& error) const;
    std::string refusal(int parent, const std::string& name, std::string_view shown, int failure,
                        const char* doing) const;

    Fd dir_;
    std::string name_;
    std::optional<uid_t> router_id_;
};

// A file written beneath a root in pieces and put in place whole: the
// pieces go to a temporary file of its own beside the target, and commit()
// flushes it, hands it to its owner and renames it over the target inside
// the directory opened at the start, wherever the router has moved that
// directory since. Dropped uncommitted, it removes its temporary file and
// leaves the target as it was.
class RootDir::Writer {
public:
    Writer(Writer&& other) noexcept;
    Writer& operator=(Writer&&) = delete;
    ~Writer();

    Status write(std::string_view piece);
    Status commit();
    // The temporary file, for another process to write (before commit).
    int fd() const { return file_.get(); }

private:
    friend class RootDir;
    Writer(Fd dir, Fd file, std::string name, std::string temporary, std::string shown, std::optional<uid_t> owner)
        : dir_(std::move(dir)),
          file_(std::move(file)),
          name_(std::move(name)),
          temporary_(std::move(temporary)),
          shown_(std::move(shown)),
          owner_(owner) {}
    Status fail(int failure);

    Fd dir_, file_;
    std::string name_, temporary_, shown_;
    std::optional<uid_t> owner_;
    std::string error_;  // the first failure, which every later call repeats
    bool placed_ = false;
};

}  // namespace lab

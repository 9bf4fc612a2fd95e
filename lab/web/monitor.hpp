// The web interface runs as two processes. The one that talks HTTP is the
// one a client's bytes reach: in a lab of root it runs as the router's own
// id, which opens none of the lab's files. It asks the other, the monitor,
// which keeps the lab owner's id and never parses a request, for the
// little that needs the lab: a login checked against the router's web
// credentials (and held back for an address that failed too often), an
// upload's file made beneath the router's root and put in place, and the
// reboot a firmware image brings.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "rootfs.hpp"

namespace web {

// The pages that take an upload, kept in the router's in_router::upload(page).
inline constexpr const char* kUploadPages[] = {"restore_exec", "update_exec"};

// The HTTP half's side: its calls to the monitor, one at a time.
class Monitor {
public:
    explicit Monitor(int socket) : socket_(socket) {}
    // Whether an Authorization header from the client at `source` carries
    // the router's user and password; or, after too many that did not from
    // there, how long that client must wait before it is checked again.
    struct Login {
        bool ok = false;
        long wait_seconds = 0;
    };
    Login login(const std::string& source, const std::string& authorization);
    // A new upload to `page` for the client at `source` with that header:
    // its file's descriptor, for the HTTP half to write, and its number; or
    // why not.
    struct Upload {
        int fd = -1;
        std::uint64_t id = 0;
        std::string why;
    };
    Upload start(const std::string& page, const std::string& source, const std::string& authorization);
    // Ends upload `id`: flushed and put in place (and, for a firmware image,
    // the router rebooted, at once or, `later`, only once reboot(id) is
    // called); empty, or why it was not kept.
    std::string keep(std::uint64_t id, bool later = false);
    // The reboot that kept firmware image `id` left for later.
    void reboot(std::uint64_t id);
    // Ends upload `id` without keeping it.
    void drop(std::uint64_t id);

private:
    std::string call(const std::string& request, int* fd = nullptr);
    std::mutex mutex_;
    int socket_;
};

// The monitor: answers the HTTP half on `socket` until it goes, with the
// router's files beneath `root`. Each login that fails is logged on
// standard error (the web interface's log) with the client's address.
void serve_monitor(int socket, int router, const lab::RootDir& root);

}  // namespace web

// The uids a lab of root runs its routers as. Each lab of root on this
// machine holds a range of 65536 uids that no other lab holds, and router
// <id> runs as the range's first uid + id: no router shares a uid, and
// with it the kernel's per-uid counters (inotify instances, processes)
// and the files it owns, with a router of another lab. The machine's
// ranges stand in one registry of root's (kUidRegistryDir), each by the
// lab directory that holds it; the lab's own is recorded in its store as
// well. A range is free again once its lab directory is gone (or is
// another directory now). An ordinary user's lab maps every router to the
// user's own uid and takes no range.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "status.hpp"

namespace lab {

class Store;

inline constexpr uid_t kUidRangeSize = 65536;  // router ids are 1 to 65535
// A fixed path of root's, so that no lab can name a registry of its own;
// beside the default lab's /var/lib/zarvel, not in it, as it is no lab's.
inline constexpr char kUidRegistryDir[] = "/var/lib/zarvel-uids";
inline constexpr char kUidRegistry[] = "ranges";

// Takes this lab's range, as its service starts and before any router
// runs: the one its store records while no other lab holds it and it lies
// from router_uid_base on, else the first free one from there, under the
// registry's lock. A lab that moves to another range (one from before
// ranges were kept, or a copy of another lab) hands its routers' files
// from their former uids to the new ones first, following no link.
Result<uid_t> claim_uid_range(Store& store);

// The first uid of this lab's range: the one the service took, or the
// store records; router_uid_base before the service has taken one.
uid_t first_router_uid();

// The uid and gid outside that root inside a router maps to, when the lab
// runs as root: one unprivileged id of its own for each router, in the
// lab's range.
uid_t router_uid(int router);
// The owner a file the lab makes for the router gets: the router's own id
// in a lab of root; nothing in a lab of an ordinary user, whose files root
// inside the router owns already.
std::optional<uid_t> router_owner(int router);
// Hands a file or directory the lab made to the router, as router_owner says.
void give_to_router(int router, const std::string& path);

}  // namespace lab

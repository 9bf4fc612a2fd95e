// A simulated router's disk in a lab of root: a file system of its own,
// router_root_size in all, in an ext4 image beside its root
// (routers/<id>/disk, the lab's, out of the router's sight). Its /etc and
// /var are mounted from it over routers/<id>/etc and var in the host's own
// mount namespace, where every program of the lab finds them by their
// usual paths, and stay mounted across the router's stops and the
// service's restarts until the router is removed (or the host restarts:
// the next router start or opening of its root mounts it again). The
// kernel then bounds what the router writes as it writes it: ENOSPC once
// the disk is full, whatever the number of writers. Only root may mount
// one; an ordinary user's lab keeps plain directories (root_bound.hpp).
#pragma once

#include <string>
#include <system_error>

namespace lab {

// The image's name in a router's root directory.
inline constexpr char kRouterDisk[] = "disk";

// Whether this process is root of the host, not of a user namespace: its
// lab is a lab of root, whose routers have disks of their own.
bool host_root();

// Mounts the disk of the router whose root is `root` unless it is mounted
// already, first making it from the root's /etc and /var when there is
// none (a router made before disks, or by zvlab add). With `bytes` > 0 the
// disk is made that size, and one of another size made anew to it on the
// way (its files copied over): larger, or smaller if they fit. Empty, or
// why not (as "its /etc and /var hold more than ...").
std::string mount_router_disk(const std::string& root, long long bytes = 0);

// Unmounts a router's disk from its root, to remove the root; its mounts
// in the namespaces of routers still running end with them.
void unmount_router_disk(const std::string& root);

// Those of every router in a lab's routers directory.
void unmount_router_disks(const std::string& routers);

// Removes a router's root whole, its disk unmounted first; follows no link.
std::error_code remove_router_root(const std::string& root);

}  // namespace lab

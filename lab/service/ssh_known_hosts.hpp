// The lab's known hosts: the keys its real routers showed first, in the
// lab's known_hosts file. Connections to several routers record keys at
// once and accept-key takes one out, so every change reads and rewrites the
// whole file under one lock, through the atomic writer: none loses
// another's entry, and a reader finds the old file or the new one.
#pragma once

#include <libssh/libssh.h>

#include <string>

#include "status.hpp"

namespace lab {

// The host as the file names it: the address, with the port in brackets
// when it is not 22, as ssh writes it.
std::string known_hosts_token(const std::string& address, const std::string& port);

// Checks the key the session's server shows against the one the lab
// knows, and records it when the lab knows none for that host. `name`
// names the router in the messages.
Status check_host_key(ssh_session session, int router, const std::string& name);

// Forgets the lab's key for a host, so that the next connection records
// the one it shows.
Status forget_host_key(const std::string& address, const std::string& port);

}  // namespace lab

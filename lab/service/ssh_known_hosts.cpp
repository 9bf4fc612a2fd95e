/*
 * Decides through libssh whether a router's host key is accepted, adds the key of a router not yet
 * known to the known-hosts file, and removes a router's entries so that its next connection
 * records a new key. Checking and forgetting each hold one exclusive lock from before they look at
 * the file until they are done, so neither overwrites the other's change. Problems come back as a
 * Status whose text names the router or the file.
 */
#include "ssh_known_hosts.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "files.hpp"
#include "layout.hpp"

namespace lab {
namespace {

// Held while the file is read to be changed and changed. flock belongs to
// an open file, so it holds between the service's own threads as between
// programs.
class HostsLock {
public:
    HostsLock() : fd_(::open(LabLayout::current().known_hosts_lock().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        int got;
        // A signal can interrupt the wait for the lock, so it is taken up again. If the open
        // failed, flock is skipped and errno still tells why.
        while ((got = fd_ < 0 ? -1 : flock(fd_, LOCK_EX)) != 0 && errno == EINTR) {
        }
        if (got != 0) why_ = "cannot lock " + LabLayout::current().known_hosts_lock() + ": " + std::strerror(errno);
    }
    // Closing the descriptor releases the lock.
    ~HostsLock() {
        if (fd_ >= 0) close(fd_);
    }
    HostsLock(const HostsLock&) = delete;
    HostsLock& operator=(const HostsLock&) = delete;
    // The constructor does not throw on failure, so callers must ask this before they touch the
    // file.
    Status held() const { return why_.empty() ? Status() : Status(Failure{why_}); }

private:
    int fd_;
    std::string why_;
};

// Gives "?" when a step fails: the text only goes into messages and decides nothing.
std::string fingerprint(ssh_session session) {
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(session, &key) != SSH_OK) return "?";
    unsigned char* hash = nullptr;
    std::size_t size = 0;
    std::string text = "?";
    if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &size) == 0) {
        char* printed = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, size);
        if (printed) text = printed;
        ssh_string_free_char(printed);
        ssh_clean_pubkey_hash(&hash);
    }
    ssh_key_free(key);
    return text;
}

// Adds the server's key to the file; the lock is held.
Status record(ssh_session session, const std::string& name) {
    const std::string known = LabLayout::current().known_hosts();
    const Failure cannot{"cannot record the host key of " + name + " in " + known};
    char* exported = nullptr;
    if (ssh_session_export_known_hosts_entry(session, &exported) != SSH_OK || !exported) return cannot;
    std::string entry = exported;
    ssh_string_free_char(exported);
    if (entry.empty() || entry.back() != '\n') entry += '\n';
    Result<std::string> text = read_whole_file(known);
    if (!text) return cannot;
    // Without this, a last line lacking its newline would run into the new entry and spoil both.
    if (!text->empty() && text->back() != '\n') *text += '\n';
    if (!replace_file(known, *text + entry)) return cannot;
    std::fprintf(stderr, "zvlabd: recorded the host key of %s: %s\n", name.c_str(), fingerprint(session).c_str());
    return {};
}

}  // namespace

std::string known_hosts_token(const std::string& address, const std::string& port) {
    // Port 22 leaves "r1" bare; port 2222 gives "[r1]:2222".
    return port == "22" ? address : "[" + address + "]:" + port;
}

Status check_host_key(ssh_session session, int router, const std::string& name) {
    const HostsLock lock;
    if (Status held = lock.held(); !held) return held;
    switch (ssh_session_is_known_server(session)) {
    case SSH_KNOWN_HOSTS_OK: return {};
    case SSH_KNOWN_HOSTS_NOT_FOUND:
    case SSH_KNOWN_HOSTS_UNKNOWN: return record(session, name);  // the first connection records the router's key
    case SSH_KNOWN_HOSTS_CHANGED:
    // A known host showing a key of another type is refused like a changed one, and the file stays
    // as it is.
    case SSH_KNOWN_HOSTS_OTHER:
        return Failure{"the host key of " + name + " has changed: it shows " + fingerprint(session) +
                       "; if the router was reflashed, accept its new key with: zvlab accept-key " +
                       std::to_string(router)};
    default: return Failure{"cannot check the host key of " + name + " against " + LabLayout::current().known_hosts()};
    }
}

Status forget_host_key(const std::string& address, const std::string& port) {
    const std::string known = LabLayout::current().known_hosts();
    // The space ends the name: "r1 " does not match a line for "r10".
    const std::string token = known_hosts_token(address, port) + " ";
    const HostsLock lock;
    if (Status held = lock.held(); !held) return held;
    const Result<std::string> text = read_whole_file(known);
    if (!text) return text.status();
    std::string kept;
    for (std::size_t at = 0; at < text->size();) {
        std::size_t end = text->find('\n', at);
        // Each piece keeps its newline: "a\nb" is cut at 2, then at 3.
        end = end == std::string::npos ? text->size() : end + 1;
        if (text->compare(at, token.size(), token) != 0) kept.append(*text, at, end - at);
        at = end;
    }
    // Forgetting a host without entries succeeds and leaves the file unwritten.
    return kept == *text ? Status() : replace_file(known, kept);
}

}  // namespace lab

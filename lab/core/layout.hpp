// Where everything of a lab is: the only place that spells out a path of
// the lab directory or of a simulated router's root.
#pragma once

#include <string>
#include <vector>

#include "snapshot.h"
#include "status.hpp"
#include "wire.h"

namespace lab {

// What the lab reads and writes inside a simulated router, as the router
// itself sees it (below its root).
namespace in_router {
inline constexpr char kEtc[] = "/etc";
inline constexpr char kVar[] = "/var";
inline constexpr char kWeb[] = "/web";
inline constexpr char kData[] = "/var/data";
inline constexpr char kLogs[] = "/var/log";
inline constexpr char kStatus[] = "/var/status";
inline constexpr char kHostname[] = "/etc/hostname";
inline constexpr char kHosts[] = "/etc/hosts";
// Its users: root alone, which its programs (tcpdump) look up by name.
inline constexpr char kPasswd[] = "/etc/passwd";
inline constexpr char kGroup[] = "/etc/group";
inline constexpr char kWebUser[] = "/web/user";
inline constexpr char kWebPass[] = "/web/pass";
inline constexpr char kWebLock[] = "/web/lock";
inline constexpr char kWebLog[] = "/web/log";  // the web interface's standard output and errors
// Its certificate, signed by the lab's authority, its key and the request for it.
inline constexpr char kWebCert[] = "/web/server.crt";
inline constexpr char kWebKey[] = "/web/server.key";
inline constexpr char kWebCsr[] = "/web/server.csr";
// The logs that the router's slog, rlog and dmesg show, under kLogs.
inline constexpr char kSystemLog[] = "messages";
inline constexpr char kRemoteLog[] = "rlog";
inline constexpr char kKernelLog[] = "kernel";
// Every directory a router's root is made of, parents first.
inline constexpr const char* kDirectories[] = {kEtc, kVar, kData, kLogs, kStatus, kWeb};
// Those of them the router owns and may change.
inline constexpr const char* kRouterOwned[] = {kEtc, kVar, kData, kLogs, kStatus};

// /etc[/<profile>]: where the settings files of a profile are.
std::string settings_dir(const std::string& profile);
// /etc[/<profile>]/settings.<function>
std::string settings(const std::string& profile, const std::string& function);
std::string status(const std::string& category);  // /var/status/<category>
std::string log(const std::string& name);          // /var/log/<name>
std::string upload(const std::string& page);       // /var/data/<page>.upload
}  // namespace in_router

// The lab's own file beneath a router's root, out of the router's sight:
// the mobile connection's address while it is up, to bring it back after
// a reboot.
inline constexpr char kMobileState[] = "mobile";
// Beside it: "stopped" while the router was stopped by hand (zvlab stop),
// so that it stays stopped when the service starts again; empty, or
// missing, while the lab holds it up.
inline constexpr char kStoppedState[] = "stopped";

// A simulated router's root on the host: its own /etc, /var and web/.
class RouterRoot {
public:
    explicit RouterRoot(std::string path) : path_(std::move(path)) {}
    const std::string& path() const { return path_; }
    // A path of the router (one of in_router's) as the host reaches it.
    std::string operator/(const std::string& inside) const { return path_ + inside; }
    std::string web_user() const { return *this / in_router::kWebUser; }
    std::string web_pass() const { return *this / in_router::kWebPass; }
    // Held by the router's web interface for as long as it runs, with its pid.
    std::string web_lock() const { return *this / in_router::kWebLock; }
    // What the router's web interface writes: its errors and why it ended.
    std::string web_log() const { return *this / in_router::kWebLog; }
    std::string status(const std::string& category) const { return *this / in_router::status(category); }
    std::string log(const std::string& name) const { return *this / in_router::log(name); }
    std::string upload(const std::string& page) const { return *this / in_router::upload(page); }
    // Whether the root is there to run commands in.
    bool exists() const;

private:
    std::string path_;
};

// One lab directory: $ZV_LAB_DIR, or the default. Every lab keeps all of
// itself there but the default lab of /var/lib/zarvel, whose settings are
// in /etc/zarvel and its request log in /var/log/zarvel.
class LabLayout {
public:
    // The lab of this process's environment, read once.
    static const LabLayout& current();
    explicit LabLayout(std::string dir);

    const std::string& dir() const { return dir_; }
    std::string store() const { return dir_ + "/" ZV_STORE_FILE; }  // the SQLite store
    std::string store_wal() const { return dir_ + "/" ZV_STORE_WAL; }
    const std::string& config() const { return config_; }
    std::string request_log() const { return logs_ + "/requests.log"; }
    // The directories of the lab's settings and logs, when not its own.
    std::vector<std::string> outside_dirs() const;
    // When the lab is another user's: what says whose it is and how to
    // make one's own; else empty.
    std::string foreign() const;
    // Whether this process may use the lab: its own (root too acts on no
    // other user's lab), with nothing but what the lab makes at its paths,
    // each router's root among them. A link there is refused, never
    // followed; the failure names it.
    Status usable() const;
    // The keys the lab's real routers showed first.
    std::string known_hosts() const { return dir_ + "/known_hosts"; }
    // Held while known_hosts is read to be changed, and changed.
    std::string known_hosts_lock() const { return dir_ + "/known_hosts.lock"; }
    // The lab's certificate authority for its routers' web interfaces.
    std::string ca_dir() const { return dir_ + "/ca"; }
    std::string ca_cert() const { return ca_dir() + "/ca.crt"; }
    std::string ca_key() const { return ca_dir() + "/ca.key"; }
    // Held by zvlab while it changes the lab.
    std::string zvlab_lock() const { return dir_ + "/zvlab.lock"; }
    std::string routers() const { return dir_ + "/routers"; }
    RouterRoot router(int id) const { return RouterRoot(routers() + "/" + std::to_string(id)); }
    // Where a router's root is put together before it takes its place.
    static constexpr char kStagedPrefix[] = ".new-";
    std::string staged_router(int id) const { return routers() + "/" + kStagedPrefix + std::to_string(id); }
    // Beside a root that has taken its place while its router is not yet
    // in the store: an add killed then leaves it, so the root is known as
    // its leftover.
    static constexpr char kAddingPrefix[] = ".adding-";
    std::string adding_router(int id) const { return routers() + "/" + kAddingPrefix + std::to_string(id); }
    // The service's own directory, and what is in it.
    // (the C clients find them through the wire's names alike)
    std::string service_dir() const { return dir_ + "/" ZV_SERVICE_DIR; }
    std::string socket() const { return dir_ + "/" ZV_SERVICE_SOCKET; }
    std::string service_lock() const { return dir_ + "/" ZV_SERVICE_LOCK; }
    std::string start_lock() const { return dir_ + "/" ZV_SERVICE_START_LOCK; }
    std::string service_log() const { return dir_ + "/" ZV_SERVICE_LOG; }
    // The requests a replayed router's recording had no answer for, as
    // zvlab replay show reads them.
    std::string replay_misses(int id) const { return service_dir() + "/misses." + std::to_string(id); }
    // The records snapshot that the lookups read, and its locks (snapshot.h).
    std::string snapshot() const { return dir_ + "/" ZV_SNAPSHOT; }
    std::string snapshot_lock() const { return dir_ + "/" ZV_SNAPSHOT_LOCK; }
    std::string snapshot_live() const { return dir_ + "/" ZV_SNAPSHOT_LIVE; }

private:
    std::string dir_, config_, logs_;
};

}  // namespace lab

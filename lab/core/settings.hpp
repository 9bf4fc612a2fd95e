// The lab's settings: $ZV_LAB_DIR/lab.conf, one "name = value" line each,
// set with zvlab config. What the file leaves out has its default. Each
// setting is a row of one table and is read through its typed key, so a
// misspelt name does not compile; a name the table lacks, in the file, is
// an error that names its line.
#pragma once

#include <sys/types.h>

#include <array>
#include <optional>
#include <span>
#include <string>

#include "status.hpp"

namespace lab {

enum class Key {
    request_timeout,
    reboot_down_time,
    router_tmp_size,
    router_max_processes,
    router_max_memory,
    router_total_memory,
    router_root_size,
    router_uid_base,
    request_log_size,
    ssh_connect_timeout,
    ssh_keepalive_interval,
    ssh_idle_timeout,
    ssh_keepalive_timeout,
    ssh_sessions_per_router,
    web_upload_limit,
    web_header_time,
    web_body_time,
    store_connect_timeout,
    mobile_up_delay,
    kCount  // not a setting: how many there are
};

// When a change of the setting reaches what it governs.
enum class Takes {
    next_request,     // the service's next request
    router_start,     // a router's next start
    next_connection,  // the next connection made (a real router's session, the store's server)
    web_start,        // a web interface's next start
    service_start,    // the lab service's next start
};

struct SettingRow {
    Key key;
    const char* name;
    long fallback, low, high;
    Takes takes;
    const char* says;
};

// Every setting the lab knows, in the order of Key.
std::span<const SettingRow> setting_rows();
const char* takes_name(Takes takes);

// The store line of lab.conf: where a store on a PostgreSQL server is
// (postgresql://...); none for the lab's own lab.db.
inline constexpr char kStoreSetting[] = "store";

class LabSettings {
public:
    // The settings the file at `path` holds; a file that is not there holds
    // the defaults.
    static Result<LabSettings> read(const std::string& path);
    // The lab's settings as its file holds them now, read again only when
    // the file changed since this process last read it. A file made wrong
    // meanwhile keeps what was read before (and says so on standard error).
    static LabSettings current();

    long operator[](Key key) const { return values_[static_cast<std::size_t>(key)]; }
    const std::string& store() const { return store_; }

private:
    LabSettings();
    std::array<long, static_cast<std::size_t>(Key::kCount)> values_{};
    std::string store_;
};

// Whether a setting of that name takes that value: why not, for the user.
Status check_setting(const std::string& name, const std::string& value);
// Sets one setting in the lab's file (atomically), keeping the other lines;
// a value it does not take is refused as check_setting says, a file that
// cannot be written with its path and why.
Status set_setting(const std::string& name, const std::string& value);
Status set_store_location(const std::string& location);

}  // namespace lab

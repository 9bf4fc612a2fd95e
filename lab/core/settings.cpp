/*
 * Reads, checks and rewrites the lab's configuration file against one table that gives each
 * setting its name, default and range. Text becomes trimmed name and value pairs in read_lines,
 * which refuses the whole file at its first bad line. LabSettings::read lays those pairs over the
 * defaults, and LabSettings::current keeps the result for the process behind a mutex until the
 * file's stat data changes. Writes go through write_line, which parses the present file first, so
 * a file with a bad line is refused rather than overwritten.
 */
#include "settings.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <vector>

#include "files.hpp"
#include "layout.hpp"

namespace lab {
namespace {

// One row a setting; a new setting is a new row (and its Key).
constexpr SettingRow kRows[] = {
    {Key::request_timeout, "request_timeout", 600, 0, 86400 * 365, Takes::next_request,
     "seconds a request may run before it is ended; 0: no limit"},
    {Key::reboot_down_time, "reboot_down_time", 5, 0, 3600, Takes::next_request,
     "seconds a router is down when a firmware upload reboots it"},
    {Key::router_tmp_size, "router_tmp_size", 64, 1, 65536, Takes::router_start, "MiB a router's /tmp may hold"},
    {Key::router_max_processes, "router_max_processes", 256, 16, 65536, Takes::router_start,
     "processes a router may run at once"},
    {Key::router_max_memory, "router_max_memory", 1024, 16, 1048576, Takes::router_start,
     "MiB of address space each process of a router may have"},
    {Key::router_total_memory, "router_total_memory", 1024, 16, 1048576, Takes::router_start,
     "MiB of memory a router's processes may hold together, memfd and tmpfs files included (where it has a cgroup)"},
    {Key::router_root_size, "router_root_size", 1024, 1, 1048576, Takes::router_start,
     "MiB a router's /etc and /var may hold together on disk"},
    {Key::router_uid_base, "router_uid_base", 1200000000, 100000, 4000000000, Takes::service_start,
     "in a lab of root: where the lab's range of 65536 uids is sought from; router <id> runs as the range's first + "
     "id"},
    {Key::request_log_size, "request_log_size", 10240, 16, 1048576, Takes::next_request,
     "KiB the request log grows to before it is turned over"},
    {Key::ssh_connect_timeout, "ssh_connect_timeout", 10, 1, 600, Takes::next_connection,
     "seconds a real router has to answer a connection and a login"},
    {Key::ssh_keepalive_interval, "ssh_keepalive_interval", 30, 1, 3600, Takes::next_request,
     "seconds between keepalives on a real router's session"},
    {Key::ssh_idle_timeout, "ssh_idle_timeout", 600, 1, 86400, Takes::next_request,
     "seconds a real router's session is kept with no request"},
    {Key::ssh_keepalive_timeout, "ssh_keepalive_timeout", 15, 1, 3600, Takes::next_request,
     "seconds a real router has to answer a keepalive before its session is taken as hung and replaced"},
    {Key::ssh_sessions_per_router, "ssh_sessions_per_router", 4, 1, 64, Takes::next_request,
     "SSH sessions the lab may hold to one real router when its requests outnumber a session's channels or keep it "
     "busy"},
    {Key::web_upload_limit, "web_upload_limit", 256, 1, 65536, Takes::web_start,
     "MiB an upload to a router's web interface may hold; a larger gets 413"},
    {Key::web_header_time, "web_header_time", 10, 1, 3600, Takes::web_start,
     "seconds a web client has to send a request's headers"},
    {Key::web_body_time, "web_body_time", 300, 1, 86400, Takes::web_start,
     "seconds a web client has to send an upload once its headers are in"},
    {Key::store_connect_timeout, "store_connect_timeout", 5, 1, 600, Takes::next_connection,
     "seconds a store on a PostgreSQL server has to answer a connection or a call"},
    {Key::mobile_up_delay, "mobile_up_delay", 3, 0, 3600, Takes::router_start,
     "seconds a router's mobile connection takes to come back after the router starts"},
};

constexpr bool rows_follow_keys() {
    // Swapping the first two rows would give kRows[0].key the value 1 where 0 is expected, and the
    // build would stop. With the size check in the constructor, this means that each Key has
    // exactly one row.
    for (std::size_t i = 0; i < std::size(kRows); ++i)
        if (static_cast<std::size_t>(kRows[i].key) != i) return false;
    return true;
}
static_assert(rows_follow_keys(), "the table's rows stand in the order of Key");

// Strips spaces and tabs only. For " \tab " the first kept index is 2 and the last 3, so substr
// takes 3 - 2 + 1 = 2 characters; text of nothing but blanks gives an empty string.
std::string trim(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The pointer is into the static table, so it stays valid and is not the caller's to free. It is
// null for an unknown name and also for kStoreSetting, which has no row and which callers must
// handle apart.
const SettingRow* find_row(const std::string& name) {
    for (const SettingRow& row : kRows)
        if (name == row.name) return &row;
    return nullptr;
}

// A whole decimal number within the row's range.
std::optional<long> parse_value(const SettingRow& row, const std::string& text) {
    char* end = nullptr;
    // strtol reports overflow only through errno and never clears it, so a value left by an
    // earlier call would reject a good number.
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    // Empty text needs its own test, since strtol then stops at the terminator and returns 0,
    // which a row with low 0 would accept. *end catches trailing characters, as in "60s". Both
    // bounds are allowed: request_timeout takes 31536000 (86400 * 365) but not 31536001.
    if (text.empty() || errno || *end || value < row.low || value > row.high) return std::nullopt;
    return value;
}

std::string range_of(const SettingRow& row) {
    return "a whole number from " + std::to_string(row.low) + " to " + std::to_string(row.high);
}

struct Line {
    std::string name, value;
};

// The file's setting lines, comments and blank lines left out; a line of
// another shape is an error naming it.
Result<std::vector<Line>> read_lines(const std::string& path) {
    // A file that cannot be opened yields no lines and no failure, which is how a missing file
    // comes to mean all defaults.
    std::vector<Line> lines;
    std::ifstream in(path);
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        // Counted before comments and blank lines are skipped, so the number in a message is the
        // line's place in the file.
        ++number;
        const std::string text = trim(line);
        if (text.empty() || text[0] == '#') continue;
        // Only the first '=' separates, so a store location may hold further ones in its value.
        const std::size_t equals = text.find('=');
        if (equals == std::string::npos)
            return Failure{path + ":" + std::to_string(number) + ": not a line of the form name = value"};
        Line read{trim(text.substr(0, equals)), trim(text.substr(equals + 1))};
        const SettingRow* row = find_row(read.name);
        if (!row && read.name != kStoreSetting)
            return Failure{path + ":" + std::to_string(number) + ": no such setting: " + read.name};
        if (row && !parse_value(*row, read.value))
            return Failure{path + ":" + std::to_string(number) + ": " + read.name + " takes " + range_of(*row) +
                           ", not " + read.value};
        lines.push_back(std::move(read));
    }
    return lines;
}

// Sets one line of the file (atomically), keeping the others.
Status write_line(const std::string& name, const std::string& value) {
    const std::string path = LabLayout::current().config();
    auto lines = read_lines(path);
    if (!lines) return lines.status();
    std::string text;
    bool replaced = false;
    // A name that stands more than once is written once, at its first place, and its later lines
    // are dropped. Were they kept, the old value would win at the next read, where the last line
    // counts.
    for (const Line& line : *lines) {
        if (line.name != name) {
            text += line.name + " = " + line.value + "\n";
        } else if (!replaced) {
            replaced = true;
            text += name + " = " + value + "\n";
        }
    }
    // The name was not in the file, or there was no file yet: the setting becomes the last line.
    if (!replaced) text += name + " = " + value + "\n";
    return replace_file(path, text);
}

}  // namespace

std::span<const SettingRow> setting_rows() { return kRows; }

const char* takes_name(Takes takes) {
    switch (takes) {
    case Takes::next_request: return "next request";
    case Takes::router_start: return "router start";
    case Takes::next_connection: return "next connection";
    case Takes::web_start: return "web interface start";
    case Takes::service_start: return "service start";
    }
    return "";
}

LabSettings::LabSettings() {
    // Without a row for every slot, a Key lacking one would silently read as 0, which for
    // request_timeout means no limit.
    static_assert(std::tuple_size_v<decltype(values_)> == std::size(kRows));
    for (const SettingRow& row : kRows) values_[static_cast<std::size_t>(row.key)] = row.fallback;
}

Result<LabSettings> LabSettings::read(const std::string& path) {
    const auto lines = read_lines(path);
    if (!lines) return Failure{lines.why()};
    LabSettings settings;
    // Later lines overwrite earlier ones. The unchecked dereferences below rely on read_lines
    // having already refused unknown names and values out of range; loosening its checks means
    // adding them here.
    for (const Line& line : *lines) {
        if (line.name == kStoreSetting)
            settings.store_ = line.value;
        else
            settings.values_[static_cast<std::size_t>(find_row(line.name)->key)] =
                *parse_value(*find_row(line.name), line.value);
    }
    return settings;
}

// Returns a copy made while the lock is held, so a caller's settings stay as they were when
// another thread reloads the file.
LabSettings LabSettings::current() {
    static std::mutex mutex;
    static LabSettings known;
    static struct stat seen {};
    static bool read_once = false;
    const std::string path = LabLayout::current().config();
    struct stat now {};
    // A missing file counts as all zeros. Deleting the file therefore shows as a change and brings
    // the defaults back, and while it stays missing it is not read again.
    if (stat(path.c_str(), &now) != 0) now = {};
    std::lock_guard guard(mutex);
    // The inode tells a file put in the old one's place even where size and time agree.
    if (read_once && now.st_ino == seen.st_ino && now.st_size == seen.st_size &&
        now.st_mtim.tv_sec == seen.st_mtim.tv_sec && now.st_mtim.tv_nsec == seen.st_mtim.tv_nsec)
        return known;
    auto fresh = read(path);
    if (fresh)
        known = *fresh;
    else
        std::fprintf(stderr, "%s\n", fresh.why().c_str());
    // Recorded after a failed read too, so a bad file is reported once for each change and not at
    // every call. The stat was taken before the read: a write that lands between them leaves an
    // older stamp here, and the next call reads again.
    seen = now;
    read_once = true;
    return known;
}

// The store name is turned away before the table is searched, so set_setting cannot change it;
// set_store_location calls write_line directly.
Status check_setting(const std::string& name, const std::string& value) {
    if (name == kStoreSetting) return Failure{"the store is chosen when the lab is made: zvlab create --store"};
    const SettingRow* row = find_row(name);
    if (!row) return Failure{"no such setting: " + name};
    if (!parse_value(*row, value)) return Failure{name + " takes " + range_of(*row) + ", not " + value};
    return {};
}

Status set_setting(const std::string& name, const std::string& value) {
    if (Status checked = check_setting(name, value); !checked) return checked;
    return write_line(name, value);
}

Status set_store_location(const std::string& location) {
    // A line break would end the store line early and leave the rest to be parsed as another
    // setting.
    if (location.find_first_of("\r\n") != std::string::npos) return Failure{"a store is one line"};
    return write_line(kStoreSetting, location);
}

}  // namespace lab

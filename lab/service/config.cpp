/*
 * Turns the lab's settings file into checked numbers and writes changes back to it. Nothing is
 * cached here: read_lines goes through the file anew for each load, store lookup or change, while
 * a Config already loaded keeps its old values. Loading skips lines it cannot use, whereas
 * set_config refuses a bad value with a reason. The store line is text outside the settings table,
 * so it has its own pair of functions.
 */
#include "config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "files.hpp"
#include "store.hpp"

namespace lab {

const std::vector<ConfigItem>& config_items() {
    // Built once and kept until the program ends, so the pointers find_item hands out stay valid.
    static const std::vector<ConfigItem> items = {
        {"request_timeout", 600, 0, 86400 * 365, "seconds a request may run before it is ended; 0: no limit"},
        {"reboot_down_time", 5, 0, 3600, "seconds a router is down when a firmware upload reboots it"},
        {"router_tmp_size", 64, 1, 65536, "MiB a router's /tmp may hold"},
        {"router_max_processes", 256, 16, 65536, "processes a router may run at once"},
        {"router_max_memory", 1024, 16, 1048576, "MiB of address space each process of a router may have"},
        {"router_uid_base", 1200000000, 100000, 4000000000, "in a lab of root: router <id> runs as uid base + id"},
        {"request_log_size", 10240, 16, 1048576, "KiB the request log grows to before it is turned over"},
        {"ssh_connect_timeout", 10, 1, 600, "seconds a real router has to answer a connection and a login"},
        {"ssh_keepalive_interval", 30, 1, 3600, "seconds between keepalives on a real router's session"},
        {"ssh_idle_timeout", 600, 1, 86400, "seconds a real router's session is kept with no request"},
        {"web_upload_limit", 256, 1, 65536, "MiB an upload to a router's web interface may hold; a larger gets 413"},
        {"web_header_time", 10, 1, 3600, "seconds a web client has to send a request's headers"},
        {"web_body_time", 300, 1, 86400, "seconds a web client has to send an upload once its headers are in"},
        {"store_connect_timeout", 5, 1, 600, "seconds a store on a PostgreSQL server has to answer a connection"},
    };
    return items;
}

std::string config_path() { return lab_dir() + "/lab.conf"; }

namespace {

std::string trim(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

const ConfigItem* find_item(const std::string& name) {
    for (const ConfigItem& item : config_items())
        if (name == item.name) return &item;
    return nullptr;
}

// A whole decimal number within the item's range.
std::optional<long> parse_value(const ConfigItem& item, const std::string& text) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    // strtol reads "64k" as 64 and stops at the k, which *end catches; errno catches overflow.
    // Empty text needs its own test: it would otherwise pass as 0, which request_timeout allows.
    if (text.empty() || errno || *end || value < item.low || value > item.high) return std::nullopt;
    return value;
}

std::vector<std::pair<std::string, std::string>> read_lines() {
    std::vector<std::pair<std::string, std::string>> lines;
    std::ifstream in(config_path());
    for (std::string line; std::getline(in, line);) {
        // Only the first equals sign splits, so "store = a=b" gives the value "a=b".
        const std::size_t equals = line.find('=');
        if (line.empty() || line[0] == '#' || equals == std::string::npos) continue;
        lines.emplace_back(trim(line.substr(0, equals)), trim(line.substr(equals + 1)));
    }
    return lines;
}

}  // namespace

Config Config::load() {
    Config config;
    for (const auto& [name, text] : read_lines())
        if (const ConfigItem* item = find_item(name))
            if (const auto value = parse_value(*item, text)) config.values_.emplace_back(name, *value);
    return config;
}

long Config::get(const std::string& name) const {
    // Searched from the back, so the last usable line wins: ssh_idle_timeout set to 60 and then 90
    // gives 90. A later 0 is below the range, was never loaded, and leaves 60 standing.
    for (auto it = values_.rbegin(); it != values_.rend(); ++it)
        if (it->first == name) return it->second;
    const ConfigItem* item = find_item(name);
    return item ? item->fallback : 0;
}

namespace {

// Sets one line of the file (atomically), keeping the others.
bool write_line(const std::string& name, const std::string& value, std::string& error) {
    std::string text;
    bool replaced = false;
    for (const auto& [known, old] : read_lines()) {
        if (known == name) {
            // The first line of that name takes the new value and later ones are dropped; an old
            // duplicate further down would otherwise win when read.
            if (replaced) continue;
            replaced = true;
            text += name + " = " + value + "\n";
        } else {
            text += known + " = " + old + "\n";
        }
    }
    if (!replaced) text += name + " = " + value + "\n";
    return replace_file(config_path(), text, error);
}

}  // namespace

bool set_config(const std::string& name, const std::string& value, std::string& error) {
    const ConfigItem* item = find_item(name);
    // Tested before the unknown-name case, because the store is not in the table and would be
    // reported as no such setting.
    if (name == kStoreSetting) return error = "the store is chosen when the lab is made: zvlab create --store", false;
    if (!item) return error = "no such setting: " + name, false;
    if (!parse_value(*item, value))
        return error = name + " takes a whole number from " + std::to_string(item->low) + " to " +
                       std::to_string(item->high) + ", not " + value,
               false;
    return write_line(name, value, error);
}

std::string store_location() {
    std::string location;
    for (const auto& [name, text] : read_lines())
        if (name == kStoreSetting) location = text;
    return location;
}

bool set_store_location(const std::string& location, std::string& error) {
    // A line break would split the value, and read_lines could take the rest for another setting.
    if (location.find_first_of("\r\n") != std::string::npos) return error = "a store is one line", false;
    return write_line(kStoreSetting, location, error);
}

unsigned router_uid(int router) {
    // With the default base, router 7 gets 1200000007. The base is read on each call, so changing
    // it affects only files handed over afterwards.
    return static_cast<unsigned>(Config::load().get("router_uid_base")) + static_cast<unsigned>(router);
}

void give_to_router(int router, const std::string& path) {
    if (geteuid() != 0) return;
    const unsigned id = router_uid(router);
    // lchown changes a symbolic link itself, not what it points to. A failure is only printed; the
    // caller is not told.
    if (lchown(path.c_str(), id, id) != 0) std::perror(("cannot hand " + path + " to the router").c_str());
}

}  // namespace lab

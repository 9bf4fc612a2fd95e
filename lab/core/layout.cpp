/*
 * Turns a lab directory into the paths within it, and decides whether this process may use them.
 * The constructor settles the directory, the settings file and the log directory, and the path
 * methods only join strings onto these. usable() asks foreign() first, then looks at the lab's
 * paths in order, and returns the first failure it meets.
 */
#include "layout.hpp"

#include <limits.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <utility>

#include "default_lab.h"

namespace lab {

std::string in_router::settings_dir(const std::string& profile) {
    return profile.empty() ? kEtc : std::string(kEtc) + "/" + profile;
}

std::string in_router::settings(const std::string& profile, const std::string& function) {
    return settings_dir(profile) + "/settings." + function;
}

std::string in_router::status(const std::string& category) { return std::string(kStatus) + "/" + category; }

std::string in_router::log(const std::string& name) { return std::string(kLogs) + "/" + name; }

std::string in_router::upload(const std::string& page) { return std::string(kData) + "/" + page + ".upload"; }

bool RouterRoot::exists() const {
    struct stat info {};
    return stat((*this / in_router::kEtc).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

const LabLayout& LabLayout::current() {
    // The static is filled on the first call, so a ZV_LAB_DIR changed afterwards has no effect.
    // Unset and empty both give the default directory.
    static const LabLayout layout = [] {
        const char* dir = std::getenv("ZV_LAB_DIR");
        return LabLayout(dir && *dir ? dir : zv_default_lab_dir());
    }();
    return layout;
}

LabLayout::LabLayout(std::string dir) : dir_(std::move(dir)) {
    while (dir_.size() > 1 && dir_.back() == '/') dir_.pop_back();
    // Compared once trailing slashes are gone, so the default directory written with one still
    // gets its separate settings and logs. Another lab keeps both in itself: "/opt/a/" becomes
    // "/opt/a", with "/opt/a/lab.conf".
    const bool debian = dir_ == ZV_DEFAULT_LAB_DIR;
    config_ = debian ? ZV_DEFAULT_LAB_CONFIG : dir_ + "/lab.conf";
    logs_ = debian ? ZV_DEFAULT_LAB_LOGS : dir_;
}

std::vector<std::string> LabLayout::outside_dirs() const {
    if (logs_ == dir_) return {};
    // The settings directory is the file's path up to its last slash: "/x/y/lab.conf" gives
    // "/x/y".
    return {config_.substr(0, config_.rfind('/')), logs_};
}

std::string LabLayout::foreign() const {
    char message[512];
    return zv_foreign_lab(dir_.c_str(), message, sizeof message) ? message : "";
}

Status LabLayout::usable() const {
    if (std::string whose = foreign(); !whose.empty()) return Failure{std::move(whose)};
    char message[PATH_MAX + 128];
    const auto planted = [&message](const std::string& path, bool directory) {
        return zv_planted(path.c_str(), directory, message, sizeof message) != 0;
    };
    // Directories first: a path beneath one is looked at only once that
    // one is known to be the lab's own.
    for (const std::string& path : {routers(), service_dir(), ca_dir()})
        if (planted(path, true)) return Failure{message};
    for (const std::string& path :
         {store(), store_wal(), store() + "-shm", store() + "-journal", config(), request_log(), request_log() + ".1",
          known_hosts(), known_hosts_lock(), ca_cert(), ca_key(), zvlab_lock(), socket(), service_lock(), start_lock(),
          service_log(), snapshot(), snapshot_lock(), snapshot_live()})
        if (planted(path, false)) return Failure{message};
    // Each entry of routers/: a router's root, or what an add left.
    std::error_code none;  // no routers/ yet: no lab
    // Given an error code, the iterator of a directory that cannot be opened equals the end
    // iterator, so the loop is skipped instead of throwing.
    for (const auto& entry : std::filesystem::directory_iterator(routers(), none))
        if (planted(entry.path(), false)) return Failure{message};
    return {};
}

}  // namespace lab

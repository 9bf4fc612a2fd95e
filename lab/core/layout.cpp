#include "layout.hpp"

#include <sys/stat.h>

#include <cstdlib>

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
    static const LabLayout layout = [] {
        const char* dir = std::getenv("ZV_LAB_DIR");
        return LabLayout(dir && *dir ? dir : zv_default_lab_dir());
    }();
    return layout;
}

LabLayout::LabLayout(std::string dir) : dir_(std::move(dir)) {
    while (dir_.size() > 1 && dir_.back() == '/') dir_.pop_back();
    const bool debian = dir_ == ZV_DEFAULT_LAB_DIR;
    config_ = debian ? ZV_DEFAULT_LAB_CONFIG : dir_ + "/lab.conf";
    logs_ = debian ? ZV_DEFAULT_LAB_LOGS : dir_;
}

std::vector<std::string> LabLayout::outside_dirs() const {
    if (logs_ == dir_) return {};
    return {config_.substr(0, config_.rfind('/')), logs_};
}

std::string LabLayout::foreign() const {
    char message[512];
    return zv_foreign_lab(dir_.c_str(), message, sizeof message) ? message : "";
}

}  // namespace lab

/*
 * Joins a simulated router's fixed directories with profile, category, log and page names. The
 * results are paths as the router sees them; RouterRoot puts its root on the host before them.
 */
#include "layout.hpp"

#include <sys/stat.h>

#include <cstdlib>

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
    // A failed stat, whatever its reason, counts as no root.
    struct stat info {};
    return stat((*this / in_router::kEtc).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

const LabLayout& LabLayout::current() {
    // The first call settles the lab for good; an empty ZV_LAB_DIR counts as unset.
    static const LabLayout layout = [] {
        const char* dir = std::getenv("ZV_LAB_DIR");
        return LabLayout(dir && *dir ? dir : ZV_DEFAULT_LAB_DIR);
    }();
    return layout;
}

}  // namespace lab

// The lab's settings: $ZV_LAB_DIR/lab.conf, one "name = value" line each,
// set with zvlab config. What a file leaves out has its default.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace lab {

struct ConfigItem {
    const char* name;
    long fallback;
    long low, high;
    const char* says;
};

// Every setting the lab knows, with its default and range.
const std::vector<ConfigItem>& config_items();

class Config {
public:
    // The settings of the lab, as its file holds them now.
    static Config load();
    long get(const std::string& name) const;
    long request_timeout() const { return get("request_timeout"); }
    long reboot_down_time() const { return get("reboot_down_time"); }

private:
    std::vector<std::pair<std::string, long>> values_;
};

std::string config_path();
// The store line of the file: where a store on a PostgreSQL server is
// (postgresql://...); empty for the lab's own lab.db.
inline constexpr char kStoreSetting[] = "store";
std::string store_location();
bool set_store_location(const std::string& location, std::string& error);
// Sets one setting in the file (atomically); false with the reason in error.
bool set_config(const std::string& name, const std::string& value, std::string& error);

// The uid and gid outside that root inside a router maps to, when the lab
// runs as root: one unprivileged id of its own for each router.
unsigned router_uid(int router);
// Hands a file the lab made as root to the router, whose root may then
// change it; does nothing in a lab of an ordinary user, whose files root
// inside the router owns already.
void give_to_router(int router, const std::string& path);

}  // namespace lab

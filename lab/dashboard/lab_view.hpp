// The lab as the dashboard shows it, read as zvlab reads it: the store,
// the lab service's answer to a status request, and the routers' roots.
// Nothing of the lab's passwords is in any of it.
#pragma once

#include <map>
#include <nlohmann/json.hpp>

#include "store/store.hpp"

namespace dashboard {

using Json = nlohmann::ordered_json;

// Every router (its kind, address, state in the service, product and its
// requests in the last minute, from `last_minute`) and every link, with
// its state and impairment; or {"error": why} when the store fails.
Json overview(lab::Store& store, const std::map<int, int>& last_minute);

// One router whole: its settings but the password, its interfaces, its
// status categories as zv_status shows them (while it is up), its settings
// files (read without following anything the router made, each cut at a
// bound), its web interface's state.
// Null when the lab has no such router.
Json router_page(int router);

}  // namespace dashboard

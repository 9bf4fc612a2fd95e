// A link as the lab writes it in JSON: `zvlab link list --json`, topology
// files and the dashboard show the same fields under the same names.
#pragma once

#include <nlohmann/json.hpp>

#include "store.hpp"

namespace lab {

inline nlohmann::ordered_json link_json(const Link& link) {
    return {{"a", link.a},
            {"a_interface", link.a_iface},
            {"b", link.b},
            {"b_interface", link.b_iface},
            {"up", link.up},
            {"delay_ms", link.delay_ms},
            {"jitter_ms", link.jitter_ms},
            {"loss_percent", link.loss_ppm / 10000.0},
            {"rate_kbit", link.rate_kbit}};
}

}  // namespace lab

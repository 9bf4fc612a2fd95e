// Who may use the dashboard: whoever holds its login token, which the URL
// zvlab prints carries once and a cookie of that origin carries from then
// on. A request that changes the lab must also show the token in a header
// of its own, which no other site's page can set, and come from the
// dashboard's own origin.
#pragma once

#include <string>
#include <string_view>

namespace dashboard {

// A new login token: 32 random bytes, in hex.
std::string make_token();

// What a request shows of itself, from its headers.
struct Asked {
    std::string_view cookie = {};        // Cookie
    std::string_view query_token = {};   // ?token=
    std::string_view header_token = {};  // X-Dashboard-Token
    std::string_view origin = {};        // Origin
    std::string_view fetch_site = {};    // Sec-Fetch-Site
    std::string_view host = {};          // Host
};

enum class Verdict {
    allowed,
    no_token,     // 401: nothing that could be the token
    wrong_token,  // 403
    cross_site,   // 403: a change asked from another site's page
};

// The cookie's name: one per port, since cookies of one host are shared
// between its ports and two dashboards may run at once.
std::string cookie_name(int port);
// The cookie that holds the token for this dashboard's origin.
std::string cookie_header(int port, std::string_view token);

// Whether a request may be answered; `changes`: it would change the lab.
Verdict judge(const Asked& asked, std::string_view token, int port, bool changes);

}  // namespace dashboard

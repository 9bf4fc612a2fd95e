// Who may use the dashboard: the lab owner's own processes alone (the
// server looks each connection's user up), and of those whoever shows one
// of its values, each made anew each run and each good for one thing. The
// URL zvlab prints carries the login token, which gets a cookie of the
// session; the cookie lets a browser read, and only read: a browser sends
// it to every port of the host, to another user's pages too. A request
// that changes the lab shows the action token in a header of its own,
// which no other site's page can set, and comes from the dashboard's own
// origin; the page gets that token in its HTML, which only a request with
// the session's cookie, from the owner, is given.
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
// The cookie that holds the session for this dashboard's origin.
std::string cookie_header(int port, std::string_view session);

// The dashboard's values for one run.
struct Secrets {
    std::string login = make_token();    // in the URL zvlab prints
    std::string session = make_token();  // in the cookie
    std::string action = make_token();   // in the page, for its changes
};

// Whether a request may be answered; `changes`: it would change the lab.
Verdict judge(const Asked& asked, const Secrets& secrets, int port, bool changes);

}  // namespace dashboard

// The dashboard's own rules, as pure functions: who may ask what of it, and
// how it reads the request log's lines and the service's states.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "access.hpp"
#include "lab_view.hpp"
#include "request_feed.hpp"

namespace zvtest {
namespace {

// The three tokens differ from one another, so the cases below can show the right token in the
// wrong place and expect it to be turned down.
constexpr char kLogin[] = "6f0c2a9be1d4437f8a5c0b6e2d9f1a3c7e4b8d0f2a6c9e1b3d5f7a9c0e2b4d6f";
constexpr char kSession[] = "1b3d5f7a9c0e2b4d6f6f0c2a9be1d4437f8a5c0b6e2d9f1a3c7e4b8d0f2a6c9e";
constexpr char kAction[] = "a6c9e1b3d5f7a9c0e2b4d6f6f0c2a9be1d4437f8a5c0b6e2d9f1a3c7e4b8d0f2";
// The origin, the host and the cookie header below spell this number out, so they have to change
// with it.
constexpr int kPort = 41327;

TEST(DashboardAccess, WhoMayAskWhat) {
    const dashboard::Secrets secrets{.login = kLogin, .session = kSession, .action = kAction};
    // The port is part of the cookie's name because browsers do not keep cookies apart by port:
    // two dashboards on one machine would otherwise overwrite each other's.
    const std::string name = dashboard::cookie_name(kPort) + "=";
    const std::string cookie = name + kSession, other_port = dashboard::cookie_name(kPort + 1) + "=" + kSession;
    // The right length with the wrong content, so that length alone cannot settle the comparison.
    const std::string wrong(64, '0');
    // These are named strings rather than expressions inside the table, because the requests refer
    // to text they do not own and it has to outlive the cases.
    const std::string among = "a=1; " + cookie + "; b=2", alike = "x" + cookie, wrong_cookie = name + wrong,
                      login_cookie = name + kLogin, action_cookie = name + kAction;
    const std::string origin = "http://127.0.0.1:41327", host = "127.0.0.1:41327";
    struct Case {
        const char* name;
        dashboard::Asked asked;
        bool changes;
        dashboard::Verdict verdict;
    };
    using V = dashboard::Verdict;
    // A read is let in by the login token in the URL or the session token in the cookie, and not
    // by the two swapped. A cookie under a different name counts as no token, a bad value under
    // the right name as a wrong one. A change needs the action token in its header, and the right
    // cookie does not stand in for it. Even with that token, a foreign Origin or a fetch_site of
    // cross-site or same-site is refused, while a missing Origin is accepted.
    const Case cases[] = {
        {.name = "NothingShown", .asked = {}, .changes = false, .verdict = V::no_token},
        {.name = "TheUrlsToken", .asked = {.query_token = kLogin}, .changes = false, .verdict = V::allowed},
        {.name = "AWrongUrlToken", .asked = {.query_token = wrong}, .changes = false, .verdict = V::wrong_token},
        {.name = "ATokenCut", .asked = {.query_token = std::string_view(kLogin, 63)}, .changes = false,
         .verdict = V::wrong_token},
        {.name = "TheSessionInTheUrl", .asked = {.query_token = kSession}, .changes = false,
         .verdict = V::wrong_token},
        {.name = "TheCookie", .asked = {.cookie = cookie}, .changes = false, .verdict = V::allowed},
        {.name = "TheCookieAmongOthers", .asked = {.cookie = among}, .changes = false,
         .verdict = V::allowed},
        {.name = "AnotherPortsCookie", .asked = {.cookie = other_port}, .changes = false, .verdict = V::no_token},
        {.name = "ACookieWhoseNameEndsAlike", .asked = {.cookie = alike}, .changes = false,
         .verdict = V::no_token},
        {.name = "AWrongCookie", .asked = {.cookie = wrong_cookie}, .changes = false,
         .verdict = V::wrong_token},
        {.name = "TheLoginTokenAsTheCookie", .asked = {.cookie = login_cookie}, .changes = false,
         .verdict = V::wrong_token},
        {.name = "TheActionTokenAsTheCookie", .asked = {.cookie = action_cookie}, .changes = false,
         .verdict = V::wrong_token},
        {.name = "AChangeWithTheHeader", .asked = {.header_token = kAction, .origin = origin, .host = host},
         .changes = true, .verdict = V::allowed},
        {.name = "AChangeWithoutOrigin", .asked = {.header_token = kAction, .host = host}, .changes = true,
         .verdict = V::allowed},
        {.name = "AChangeWithTheCookieAlone", .asked = {.cookie = cookie, .origin = origin, .host = host},
         .changes = true, .verdict = V::wrong_token},
        {.name = "AChangeWithTheSessionAsItsToken",
         .asked = {.cookie = cookie, .header_token = kSession, .origin = origin, .host = host}, .changes = true,
         .verdict = V::wrong_token},
        {.name = "AChangeWithTheLoginTokenAsItsToken",
         .asked = {.cookie = cookie, .header_token = kLogin, .origin = origin, .host = host}, .changes = true,
         .verdict = V::wrong_token},
        {.name = "AChangeWithTheUrlsTokenAlone", .asked = {.query_token = kLogin, .host = host}, .changes = true,
         .verdict = V::no_token},
        {.name = "AChangeFromAnotherOrigin",
         .asked = {.header_token = kAction, .origin = "http://127.0.0.1:8080", .host = host}, .changes = true,
         .verdict = V::cross_site},
        {.name = "AChangeFromAnotherSite",
         .asked = {.header_token = kAction, .origin = origin, .fetch_site = "cross-site", .host = host},
         .changes = true, .verdict = V::cross_site},
        {.name = "AChangeFromTheSameSiteElsewhere",
         .asked = {.header_token = kAction, .fetch_site = "same-site", .host = host}, .changes = true,
         .verdict = V::cross_site},
        {.name = "AChangeFromTheSameOrigin",
         .asked = {.header_token = kAction, .origin = origin, .fetch_site = "same-origin", .host = host},
         .changes = true, .verdict = V::allowed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dashboard::judge(c.asked, secrets, kPort, c.changes), c.verdict);
    }
}

TEST(DashboardAccess, TokensAreNewAndLong) {
    const std::string one = dashboard::make_token(), two = dashboard::make_token();
    // 64 lowercase hex digits need no escaping in a URL, a cookie or a header.
    EXPECT_EQ(one.size(), 64u);
    EXPECT_EQ(one.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(one, two);
    const dashboard::Secrets secrets;
    // Secrets made without arguments draws its own tokens. A set drops duplicates, so a size of 3
    // means that no two of them are the same.
    EXPECT_EQ(std::set<std::string>({secrets.login, secrets.session, secrets.action}).size(), 3u);
    // The header is compared whole, since its attributes matter as much as its value: HttpOnly
    // keeps the cookie from the page's scripts, and SameSite=Strict keeps it off requests that
    // come from other sites.
    EXPECT_EQ(dashboard::cookie_header(kPort, one),
              "zvlab_dashboard_41327=" + one + "; Path=/; HttpOnly; SameSite=Strict");
}

TEST(DashboardRequestLog, ReadsTheServicesLines) {
    // The rows below fill these fields by position, so their order has to stay. The result is text
    // because a request can end as "abandoned" as well as with a number.
    struct Case {
        const char* line;
        int router;
        const char* request;
        const char* detail;
        const char* result;
        const char* reason;
        long ms;
    };
    // Detail and reason keep their quotes and backslashes as they stand in the line. A request's
    // name may be two words, as in "zvlab reboot", and a line without a reason gives an empty one.
    const Case cases[] = {
        {"2026-12-22T05:03:09.053Z router 7 remote_process command \"echo connection\" result 0 1 ms", 7,
         "remote_process", "command \"echo connection\"", "0", "", 1},
        {"2026-12-22T05:03:11.208Z router 31 remote_process command \"true\" result -1 reason \"router 31 stopped "
         "answering\" 33012 ms",
         31, "remote_process", "command \"true\"", "-1", "\"router 31 stopped answering\"", 33012},
        // What a command says cannot pass for the line's own words.
        {"2026-12-22T05:03:12.000Z router 7 remote_process command \"echo \\\" result 5 reason x\" result 0 3 ms", 7,
         "remote_process", "command \"echo \\\" result 5 reason x\"", "0", "", 3},
        {"2026-12-22T05:03:13.000Z router 8 remote_change_pass value *** result 0 2 ms", 8, "remote_change_pass",
         "value ***", "0", "", 2},
        {"2026-12-22T05:03:14.000Z router 8 zvlab reboot result 0 40 ms", 8, "zvlab reboot", "", "0", "", 40},
        {"2026-12-22T05:03:15.000Z router 8 database_sel_sim position 2 result -2 0 ms", 8, "database_sel_sim",
         "position 2", "-2", "", 0},
        {"2026-12-22T05:03:16.000Z router 9 remote_process command \"sleep 9\" result abandoned 812 ms", 9,
         "remote_process", "command \"sleep 9\"", "abandoned", "", 812},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const auto got = lab::parse_request_line(c.line);
        // An ASSERT, because the lines after it read through the optional.
        ASSERT_TRUE(got);
        EXPECT_EQ(got->router, c.router);
        EXPECT_EQ(got->request, c.request);
        EXPECT_EQ(got->detail, c.detail);
        EXPECT_EQ(got->result, c.result);
        EXPECT_EQ(got->reason, c.reason);
        EXPECT_EQ(got->ms, c.ms);
    }
    // The time is read as UTC and keeps its milliseconds: 05:03:09 on that day is 1797915789
    // seconds after 1970, and .053 adds the last three digits.
    EXPECT_EQ(lab::parse_request_line(cases[0].line)->at_ms, 1797915789053);
    // Each of these breaks one part: an empty line, no result, a router that is no number, no
    // proper time, a quote never closed, so that the result falls inside the command, and words
    // after the ms.
    for (const char* wrong : {"", "2026-12-22T05:03:09.053Z router 7 remote_process",
                              "2026-12-22T05:03:09.053Z router x remote_process result 0 1 ms",
                              "yesterday router 7 remote_process result 0 1 ms",
                              "2026-12-22T05:03:09.053Z router 7 remote_process command \"cut result 0 1 ms",
                              "2026-12-22T05:03:09.053Z router 7 remote_process result 0 1 ms trailing"}) {
        SCOPED_TRACE(wrong);
        EXPECT_FALSE(lab::parse_request_line(wrong));
    }
}

TEST(DashboardRequestLog, CountsTheLastMinuteByRouter) {
    // Room for three requests. The fourth pushes out the one at 1000.
    dashboard::RecentRequests recent(3);
    // The first pair is written with its type so that the braced ones after it can take the same.
    for (const auto& [router, at] : {std::pair{7, 1000}, {8, 50000}, {7, 70000}, {7, 80000}})
        recent.add({.at_ms = at, .router = router});
    EXPECT_EQ(recent.all().size(), 3u);  // the oldest went
    // The minute before 100000 starts at 40000, so the requests at 50000, 70000 and 80000 all
    // count.
    EXPECT_EQ(recent.last_minute(100000), (std::map<int, int>{{7, 2}, {8, 1}}));
    // At 135000 it starts at 75000, which leaves the one at 80000. Router 8 is then missing from
    // the map rather than listed with 0.
    EXPECT_EQ(recent.last_minute(135000), (std::map<int, int>{{7, 1}}));
}

}  // namespace
}  // namespace zvtest

#include "access.hpp"

#include <sys/random.h>

#include <stdexcept>

namespace dashboard {
namespace {

// Compares in a time that does not tell how much of a guess was right.
bool same(std::string_view given, std::string_view token) {
    if (given.size() != token.size()) return false;
    unsigned char differ = 0;
    for (std::size_t i = 0; i < token.size(); ++i) differ |= static_cast<unsigned char>(given[i] ^ token[i]);
    return differ == 0;
}

// The value of one cookie in a Cookie header, or nothing.
std::string_view cookie_value(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        const std::size_t end = header.find(';');
        std::string_view pair = header.substr(0, end);
        header.remove_prefix(end == std::string_view::npos ? header.size() : end + 1);
        while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
        if (pair.size() > name.size() && pair.substr(0, name.size()) == name && pair[name.size()] == '=')
            return pair.substr(name.size() + 1);
    }
    return {};
}

}  // namespace

std::string make_token() {
    unsigned char bytes[32];
    for (std::size_t got = 0; got < sizeof bytes;) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) throw std::runtime_error("no random bytes for the dashboard's token");
        got += static_cast<std::size_t>(n);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token;
    for (const unsigned char byte : bytes) token += {kHex[byte >> 4], kHex[byte & 15]};
    return token;
}

std::string cookie_name(int port) { return "zvlab_dashboard_" + std::to_string(port); }

std::string cookie_header(int port, std::string_view session) {
    return cookie_name(port) + "=" + std::string(session) + "; Path=/; HttpOnly; SameSite=Strict";
}

Verdict judge(const Asked& asked, const Secrets& secrets, int port, bool changes) {
    const std::string_view cookie = cookie_value(asked.cookie, cookie_name(port));
    if (changes) {
        if (asked.header_token.empty() && cookie.empty()) return Verdict::no_token;
        if (!same(asked.header_token, secrets.action)) return Verdict::wrong_token;
        // A browser says where a request comes from; a page of another
        // origin is refused even when it has come by the token.
        if (asked.fetch_site == "cross-site" || asked.fetch_site == "same-site") return Verdict::cross_site;
        if (!asked.origin.empty() && asked.origin != "http://" + std::string(asked.host)) return Verdict::cross_site;
        return Verdict::allowed;
    }
    if (!asked.query_token.empty())
        return same(asked.query_token, secrets.login) ? Verdict::allowed : Verdict::wrong_token;
    if (cookie.empty()) return Verdict::no_token;
    return same(cookie, secrets.session) ? Verdict::allowed : Verdict::wrong_token;
}

}  // namespace dashboard

/*
 * Writes texts in two quoted forms that curl reads: one for the path in a form argument, one for
 * values in its config file. They are kept apart because the config form also spells line ends,
 * carriage returns and tabs as escapes, whereas the form argument escapes just the quote and the
 * backslash.
 */
#include "zv/curl.hpp"

namespace zv {

std::string form_file(std::string_view path) {
    // The empty test comes first because front() and back() need at least one character.
    const bool plain = path.find_first_of(";,\"\\") == std::string_view::npos &&
                       (path.empty() || (path.front() != ' ' && path.back() != ' '));
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"  // GCC 12 at -O3 sees a false overlap in the inlined concatenation
#endif
    if (plain) return "@" + std::string(path);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    std::string quoted = "@\"";
    for (const char c : path) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

std::string config_quoted(std::string_view text) {
    std::string quoted = "\"";
    for (const char c : text) {
        switch (c) {
        case '\\': quoted += "\\\\"; break;
        case '"': quoted += "\\\""; break;
        case '\n': quoted += "\\n"; break;
        case '\r': quoted += "\\r"; break;
        case '\t': quoted += "\\t"; break;
        default: quoted += c;
        }
    }
    return quoted + "\"";
}

std::string curl_config_line(std::string_view user, std::string_view pass) {
    // User and password are joined before quoting, so one pair of quotes encloses both.
    return "user = " + config_quoted(std::string(user) + ":" + std::string(pass)) + "\n";
}

}  // namespace zv

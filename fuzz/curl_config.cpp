// zv::curl_config_line: read as curl reads a line of its config file, the
// line sets user to the user and the password, and holds no other line.
#include <optional>
#include <string>

#include "property.hpp"
#include "zv/curl.hpp"

namespace {

// The value of `user = "..."` with curl's escapes (\t \n \r \v, and a
// backslash before any other character stands for that character); none
// when the line is not one such setting.
std::optional<std::string> user_setting(std::string_view line) {
    constexpr std::string_view kStart = "user = \"";
    if (line.substr(0, kStart.size()) != kStart || line.size() < kStart.size() + 2) return std::nullopt;
    if (line.substr(line.size() - 2) != "\"\n") return std::nullopt;
    const std::string_view quoted = line.substr(kStart.size(), line.size() - kStart.size() - 2);
    std::string value;
    for (std::size_t i = 0; i < quoted.size(); ++i) {
        char c = quoted[i];
        if (c == '"' || c == '\n') return std::nullopt;  // the setting would end here
        if (c == '\\') {
            if (++i == quoted.size()) return std::nullopt;
            switch (quoted[i]) {
            case 't': c = '\t'; break;
            case 'n': c = '\n'; break;
            case 'r': c = '\r'; break;
            case 'v': c = '\v'; break;
            default: c = quoted[i];
            }
        }
        value += c;
    }
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::string_view rest = zvfuzz::text(data, size);
    const std::string_view user = zvfuzz::take_part(rest), pass = zvfuzz::take_part(rest);
    const auto decoded = user_setting(zv::curl_config_line(user, pass));
    ZV_PROPERTY(decoded.has_value());
    ZV_PROPERTY(*decoded == std::string(user) + ":" + std::string(pass));
    // curl cuts user and password at the first colon: a user without one
    // comes back whole, and so does the password, colons and all.
    if (user.find(':') == std::string_view::npos) {
        ZV_PROPERTY(decoded->substr(0, decoded->find(':')) == user);
        ZV_PROPERTY(decoded->substr(decoded->find(':') + 1) == pass);
    }
    return 0;
}

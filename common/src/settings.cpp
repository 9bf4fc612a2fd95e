#include "zv/settings.hpp"

namespace zv {

char* toUpperCase(char* text) {
    for (int i = 0; text[i] != '\0'; ++i)
        if (text[i] >= 'a' && text[i] <= 'z') text[i] = static_cast<char>(text[i] - 'a' + 'A');
    return text;
}

char* toLowerCase(char* text) {
    for (int i = 0; text[i] != '\0'; ++i)
        if (text[i] >= 'A' && text[i] <= 'Z') text[i] = static_cast<char>(text[i] - 'A' + 'a');
    return text;
}

std::string settings_key(std::string_view function_upper, std::string_view parameter_upper) {
    return std::string(function_upper) + "_" + std::string(parameter_upper) + "=";
}

std::string settings_path(std::string_view profile, std::string_view function_lower) {
    return "/etc/" + std::string(profile) + "/settings." + std::string(function_lower);
}

std::string regex_literal(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '\\':
        case '.':
        case '*':
        case '[':
        case ']':
        case '^':
        case '$':
        case '/':
            out += '\\';
            out += c;
            break;
        case '\n': out += "\\n"; break;
        default: out += c;
        }
    }
    return out;
}

std::string replacement_literal(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '\\' || c == '&' || c == '/' || c == '\n') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace zv

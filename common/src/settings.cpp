/*
 * Builds sed and grep command lines that edit or look up a key in a settings file under /etc. Both
 * builders change the function's case themselves, upper for the key and lower for the path, but
 * take the parameter as already upper case. Escaping for sed or grep comes first and shell_word
 * last, so the shell strips its quotes and leaves the inner escapes intact.
 */
#include "zv/settings.hpp"

#include "zv/shell.hpp"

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
        // No special character of the regex: it is the delimiter of the sed expression.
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
        // In a sed replacement a bare & stands for the whole match, so a&b has to become a\&b.
        if (c == '\\' || c == '&' || c == '/' || c == '\n') out += '\\';
        out += c;
    }
    return out;
}

namespace {

std::string upper(std::string_view text) {
    std::string copy(text);
    toUpperCase(copy.data());
    return copy;
}

std::string lower(std::string_view text) {
    std::string copy(text);
    toLowerCase(copy.data());
    return copy;
}

}  // namespace

std::string settings_edit_command(std::string_view function, std::string_view parameter_upper, std::string_view profile,
                                  std::string_view value) {
    const std::string expression = "s/\\(" + regex_literal(settings_key(upper(function), parameter_upper)) +
                                   "\\).*/\\1" + replacement_literal(value) + "/";
    return "sed -e " + shell_word(expression) + " -i " + shell_word(settings_path(profile, lower(function)));
}

std::optional<std::string> settings_search_command(std::string_view function, std::string_view parameter_upper,
                                                   std::string_view profile) {
    const std::string key = settings_key(upper(function), parameter_upper);
    // grep looks at one line at a time, so such a key could not match.
    if (key.find('\n') != std::string::npos) return std::nullopt;
    return "grep -e " + shell_word(regex_literal(key)) + " " + shell_word(settings_path(profile, lower(function)));
}

}  // namespace zv

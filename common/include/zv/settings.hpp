// The router's settings files: their keys and paths, and the case changes
// and escaping that texts need on the way into sed and grep.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zv {

// Change the letters a to z (A to Z) of a text in place, and no other byte
// whatever the locale; return the text.
char* toUpperCase(char* text);
char* toLowerCase(char* text);

// The key of a parameter's line: FUNCTION_PARAMETER=, from the upper-case texts.
std::string settings_key(std::string_view function_upper, std::string_view parameter_upper);
// /etc/<profile>/settings.<function>; the empty profile names /etc itself.
std::string settings_path(std::string_view profile, std::string_view function_lower);

// The text as a basic regular expression that matches only the text
// itself, also between the slashes of a sed substitution: backslash, dot,
// star, brackets, caret, dollar and slash escaped, a line end written \n.
std::string regex_literal(std::string_view text);
// The text as the replacement of a sed substitution that writes it
// unchanged: backslash, ampersand, slash and line end escaped.
std::string replacement_literal(std::string_view text);

// The sed command that, on every line of the function's settings file that
// holds the key, makes the key and all after it the key and the value. The
// function is taken in the caller's case, the parameter in upper case.
std::string settings_edit_command(std::string_view function, std::string_view parameter_upper, std::string_view profile,
                                  std::string_view value);
// The grep command that prints the lines of the settings file holding the
// key; none when the key holds a line end, which grep would take for the
// start of another pattern (no line of a file can hold such a key anyway).
std::optional<std::string> settings_search_command(std::string_view function, std::string_view parameter_upper,
                                                   std::string_view profile);

}  // namespace zv

// The router's status command, and reading one value from its output.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zv {

// "status -v" and the category as one word for the router's shell.
std::string status_command(std::string_view category);

// The longest value zv_status prints.
inline constexpr std::size_t kStatusValueLimit = 511;

// The value of an entry in the output of status: it starts two characters
// past the first ":" at or after the first occurrence of `subcategory`
// (anywhere, even inside a longer name), and ends before the next line end,
// a carriage return right before it left out, or at the end of the answer;
// at most kStatusValueLimit characters. A view into `answer`; none when the
// subcategory or a ":" behind it is missing.
std::optional<std::string_view> status_value(std::string_view answer, std::string_view subcategory);

}  // namespace zv

// Choosing the lines of a router's log to print, whole or filtered.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv {

// The router's command for the last `lines` lines of its system log.
std::string slog_command(int lines);

// The lines of `log` whose content holds `filter` (every line without a
// filter), each whole, exactly as received, line end included, in order. A
// line ends right after its "\n", and the last one may have none; its
// content is the line without the "\n" and the "\r" characters right before
// it. Lines whose content is empty are left out. Views into `log`.
std::vector<std::string_view> log_lines(std::string_view log, std::optional<std::string_view> filter);

}  // namespace zv

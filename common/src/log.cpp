/*
 * Builds the log command and picks lines from its answer, cutting one line at a time off the front
 * of the view and testing a trimmed copy while keeping the whole.
 */
#include "zv/log.hpp"

namespace zv {

std::string slog_command(int lines) { return "slog -n " + std::to_string(lines); }

std::vector<std::string_view> log_lines(std::string_view log, std::optional<std::string_view> filter) {
    std::vector<std::string_view> lines;
    while (!log.empty()) {
        const std::size_t end = log.find('\n');
        const std::string_view line = log.substr(0, end == std::string_view::npos ? log.size() : end + 1);
        log.remove_prefix(line.size());
        std::string_view content = line;
        if (content.back() == '\n') content.remove_suffix(1);
        while (!content.empty() && content.back() == '\r') content.remove_suffix(1);
        // An empty filter is found at position 0 and so keeps each non-empty line.
        if (content.empty() || (filter && content.find(*filter) == std::string_view::npos)) continue;
        lines.push_back(line);
    }
    return lines;
}

}  // namespace zv

/*
 * Builds the status command and cuts one value out of an answer text. The value is a view into
 * that answer, which must outlive it.
 */
#include "zv/status.hpp"

#include <algorithm>

#include "zv/shell.hpp"

namespace zv {

std::string status_command(std::string_view category) { return "status -v " + shell_word(category); }

std::optional<std::string_view> status_value(std::string_view answer, std::string_view subcategory) {
    const std::size_t found = answer.find(subcategory);
    if (found == std::string_view::npos) return std::nullopt;
    const std::size_t colon = answer.find(':', found);
    if (colon == std::string_view::npos) return std::nullopt;
    // Skips the colon and one character after it; the cap keeps substr from throwing when "a:"
    // ends the answer.
    const std::size_t start = std::min(colon + 2, answer.size());
    std::size_t stop = std::min(answer.find('\n', start), answer.size());
    if (stop < answer.size() && stop > start && answer[stop - 1] == '\r') --stop;
    return answer.substr(start, std::min(stop - start, kStatusValueLimit));
}

}  // namespace zv

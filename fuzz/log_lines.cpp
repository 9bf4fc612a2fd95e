// zv::log_lines: what it gives is a run of whole lines of the log, in
// their order, each holding the filter; every line it leaves out is empty
// or does not hold the filter.
#include <optional>
#include <string>

#include "property.hpp"
#include "zv/log.hpp"

namespace {

// The line without its "\n" and the "\r" characters right before it.
std::string_view content(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::string_view rest = zvfuzz::text(data, size);
    // With a NUL in the input, the filter stands before it.
    std::optional<std::string_view> filter;
    if (rest.find('\0') != std::string_view::npos) filter = zvfuzz::take_part(rest);
    const std::string log(zvfuzz::take_part(rest));
    const auto lines = zv::log_lines(log, filter);

    // Walk the log line by line beside the result.
    std::size_t next = 0;
    for (std::size_t at = 0; at < log.size();) {
        const std::size_t end = log.find('\n', at);
        const std::size_t stop = end == std::string::npos ? log.size() : end + 1;
        const std::string_view line(log.data() + at, stop - at);
        const bool printed = next < lines.size() && lines[next].data() == line.data();
        if (printed) {
            ZV_PROPERTY(lines[next].size() == line.size());
            ZV_PROPERTY(!content(line).empty());
            ZV_PROPERTY(!filter || content(line).find(*filter) != std::string_view::npos);
            ++next;
        } else {
            ZV_PROPERTY(content(line).empty() || (filter && content(line).find(*filter) == std::string_view::npos));
        }
        at = stop;
    }
    ZV_PROPERTY(next == lines.size());  // nothing given that is not a line of the log
    return 0;
}

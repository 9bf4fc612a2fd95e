#include "zv/log.hpp"

#include <cstdio>
#include <string_view>

namespace zv {

int print_log_lines(const char* log, const char* filter) {
    int printed = 0;
    std::string_view rest(log);
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
        rest.remove_prefix(line.size());
        std::string_view content = line;
        if (!content.empty() && content.back() == '\n') content.remove_suffix(1);
        while (!content.empty() && content.back() == '\r') content.remove_suffix(1);
        if (content.empty() || (filter && content.find(filter) == std::string_view::npos)) continue;
        std::fwrite(line.data(), 1, line.size(), stdout);
        ++printed;
    }
    return printed;
}

}  // namespace zv

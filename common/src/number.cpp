#include "zv/number.hpp"

#include <unistd.h>

#include <climits>

namespace zv {

int read_int(const char* text) {
    const char* p = text;
    // The blanks that isspace() accepts in the C locale, as atoi skips them.
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    // Accumulate towards the sign so INT_MIN itself is reachable.
    constexpr long long kMost = static_cast<long long>(INT_MAX) + 1;
    long long value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > kMost) return 0;
    }
    if (negative) return static_cast<int>(-value);
    return value > INT_MAX ? 0 : static_cast<int>(value);
}

int router_operand(int argc, char** argv) { return optind < argc ? read_int(argv[optind]) : 0; }

}  // namespace zv

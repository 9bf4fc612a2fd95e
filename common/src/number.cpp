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
    long long value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > static_cast<long long>(INT_MAX) + 1) break;
    }
    if (negative) return value > static_cast<long long>(INT_MAX) + 1 ? INT_MIN : static_cast<int>(-value);
    return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

}  // namespace zv

namespace zv {

int router_operand(int argc, char** argv) { return optind < argc ? read_int(argv[optind]) : 0; }

}  // namespace zv

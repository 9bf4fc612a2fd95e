// zv::read_int: it agrees with strtol on every text whose number lies in
// the range of int, and gives 0 for every other.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "property.hpp"
#include "zv/number.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::string_view rest = zvfuzz::text(data, size);
    const std::string text(zvfuzz::take_part(rest));
    errno = 0;
    const long value = std::strtol(text.c_str(), nullptr, 10);
    const bool in_range = errno != ERANGE && value >= INT_MIN && value <= INT_MAX;
    ZV_PROPERTY(zv::read_int(text.c_str()) == (in_range ? value : 0));
    return 0;
}

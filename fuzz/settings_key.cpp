// The settings key as zv_paraminfo's grep gets it: compiled as a basic
// regular expression, it matches its own text, and a line exactly when the
// line holds that text.
#include <regex.h>

#include <string>

#include "property.hpp"
#include "zv/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::string_view rest = zvfuzz::text(data, size);
    std::string function(zvfuzz::take_part(rest)), parameter(zvfuzz::take_part(rest));
    const std::string line(zvfuzz::take_part(rest));
    const std::string key = zv::settings_key(zv::toUpperCase(function.data()), zv::toUpperCase(parameter.data()));
    // A key with a line end is refused before grep; a line holds none.
    if (key.find('\n') != std::string::npos || line.find('\n') != std::string::npos) return 0;

    regex_t regex;
    ZV_PROPERTY(regcomp(&regex, zv::regex_literal(key).c_str(), REG_NOSUB) == 0);
    ZV_PROPERTY(regexec(&regex, key.c_str(), 0, nullptr, 0) == 0);
    const bool matches = regexec(&regex, line.c_str(), 0, nullptr, 0) == 0;
    ZV_PROPERTY(matches == (line.find(key) != std::string::npos));
    regfree(&regex);
    return 0;
}

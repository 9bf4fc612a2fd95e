// The checks of what enters the lab (checks.hpp).
#include "checks.hpp"

#include <cerrno>
#include <cstdlib>

#include "network.hpp"

namespace zvlab::check {
namespace {

std::string range(long long low, long long high) {
    return " is out of range (" + std::to_string(low) + "-" + std::to_string(high) + ")";
}

lab::Result<long long> within(const std::string& shown, long long value, long long low, long long high) {
    if (value < low || value > high) return lab::Failure{shown + range(low, high)};
    return value;
}

lab::Failure not_whole(const std::string& shown) { return lab::Failure{shown + " is not a whole number"}; }

}  // namespace

lab::Result<long long> whole(const std::string& text, long long low, long long high) {
    const bool digits = !text.empty() &&
                        text.find_first_not_of("0123456789", text[0] == '-' ? 1 : 0) == std::string::npos &&
                        text != "-";
    if (!digits) return not_whole(text);
    errno = 0;
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE) return lab::Failure{text + range(low, high)};
    return within(text, value, low, high);
}

lab::Result<long long> whole(const nlohmann::json& value, long long low, long long high) {
    if (!value.is_number_integer()) return not_whole(value.dump());
    if (value.is_number_unsigned() && value.get<unsigned long long>() > static_cast<unsigned long long>(high))
        return lab::Failure{value.dump() + range(low, high)};
    return within(value.dump(), value.get<long long>(), low, high);
}

lab::Result<long long> loss(const std::string& text) {
    const lab::Failure wrong{text + " is not a percentage from 0 to 100 with at most four decimals"};
    const std::size_t dot = text.find('.');
    const std::string fraction = dot == std::string::npos ? "" : text.substr(dot + 1);
    const auto percent = whole(text.substr(0, dot), 0, 100);
    if (!percent || fraction.size() > 4 || (dot != std::string::npos && !whole(fraction, 0, 9999))) return wrong;
    const long long ppm = *percent * 10000 + (fraction.empty() ? 0 : std::stoll((fraction + "000").substr(0, 4)));
    if (ppm > 1000000) return wrong;
    return ppm;
}

lab::Result<long long> loss(const nlohmann::json& value) {
    // The shortest text that reads back as the number: 0.5, 1e-05.
    if (!value.is_number()) return lab::Failure{value.dump() + " is not a number"};
    return loss(value.dump());
}

Why link_end(const std::string& name) {
    if (name == "lo" || name == lab::net::kManagement || name == lab::net::kMobile)
        return name + " is an interface the lab gives every router itself";
    if (!lab::net::valid_name(name))
        return name + " is not an interface name (at most 15 letters, digits, '_', '-' or '.', the first a letter)";
    return std::nullopt;
}

Why ends(int a, const std::string& a_iface, int b, const std::string& b_iface) {
    if (a != b) return std::nullopt;
    if (a_iface.empty() || b_iface.empty())
        return "a link of router " + std::to_string(a) + " with itself needs both its interfaces named";
    if (a_iface == b_iface) return "a link joins two interfaces, not " + a_iface + " with itself";
    return std::nullopt;
}

}  // namespace zvlab::check

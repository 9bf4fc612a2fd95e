// The checks of what enters the lab (checks.hpp).
#include "checks.hpp"

#include <cerrno>
#include <cstdlib>
#include <map>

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

namespace {

bool is_kind(const std::string& kind) {
    for (const char* known : kKinds)
        if (kind == known) return true;
    return false;
}

// What a record's address may not be, though the kernel takes some of
// them: this host's network (0/8, whose addresses an interface never
// shows), the loopback and management range (127/8), multicast and above,
// and a prefix of 0, which would route every address out of the interface.
Why address(const std::string& text) {
    const std::string host = text.substr(0, text.find('/'));
    const auto checked = lab::net::valid_address(host, 32);
    if (!checked) return text + " is not an IPv4 address";
    if (!lab::net::valid_address(text, 24) || text.ends_with("/0"))
        return text + " has a prefix length that is not a number from 1 to 32";
    const int first = std::stoi(host);
    if (first == 0 || first == 127 || first >= 224)
        return text + " is not an address an interface of the lab holds (0/8, 127/8 and 224/3 are not)";
    return std::nullopt;
}

}  // namespace

std::optional<WrongEntry> interface_record(long long type, const lab::Record& entries) {
    const auto at = [&](std::size_t i) { return i < entries.size() ? entries[i] : lab::Entry{}; };
    const lab::Entry name = at(0), address_text = at(1), kind = at(2);
    if (kind && !is_kind(*kind)) return WrongEntry{2, "kind " + *kind + " is none the lab knows (lan, wan or mobile)"};
    if (name && !(kind == "mobile" && *name == lab::net::kMobile))
        if (Why wrong = link_end(*name)) return WrongEntry{0, *wrong};
    if (address_text) {
        if (Why wrong = address(*address_text)) return WrongEntry{1, *wrong};
        if (!name) return WrongEntry{1, "an address needs an interface name"};
    }
    if (name && kind != "mobile" && type > lab::net::kMaxRecordType)
        return WrongEntry{
            kType, std::to_string(type) + range(1, lab::net::kMaxRecordType) + " for a record that names an interface"};
    return std::nullopt;
}

Why one_interface_a_name(const std::vector<lab::InventoryItem>& items, int router) {
    std::map<std::string, int> types;
    for (const lab::InventoryItem& item : items) {
        if (item.kind != lab::RecordKind::interface || item.router != router || item.entries.empty() ||
            !item.entries[0])
            continue;
        if (item.entries.size() > 2 && item.entries[2] == "mobile") continue;  // not made: wwan0 is the lab's
        const auto [there, added] = types.emplace(*item.entries[0], item.key);
        if (!added)
            return "router " + std::to_string(router) + "'s interface records of types " +
                   std::to_string(there->second) + " and " + std::to_string(item.key) + " both name " +
                   *item.entries[0];
    }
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

// The checks of what enters the lab, one function each, shared by the
// command line and the documents (topology apply, import): each says why a
// value is refused, in words that follow the name of the option or field.
// A router's address is checked by the store's lab::address_refused, which
// the service shares.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "status.hpp"
#include "store/store.hpp"

namespace zvlab::check {

// Why a value is refused, or nothing.
using Why = std::optional<std::string>;

// A whole number from low to high, written in decimal, or as a JSON
// integer: nothing that wraps, no fraction (JSON's 7.0 is none either).
lab::Result<long long> whole(const std::string& text, long long low, long long high);
lab::Result<long long> whole(const nlohmann::json& value, long long low, long long high);
// The most a router id, a link's delay or jitter (ms) and its rate
// (kbit/s) may be.
inline constexpr long long kMostRouter = 65535;
inline constexpr long long kMostDelay = 60000;
inline constexpr long long kMostRate = 100000000;
// A percentage of frames lost, 0 to 100 with up to four decimals, in
// frames lost per million.
lab::Result<long long> loss(const std::string& text);
lab::Result<long long> loss(const nlohmann::json& value);
// An interface name a link may end at: one the kernel takes (at most 15
// characters, no blank or slash), and none the lab gives its routers
// itself (lo, mgmt0, wwan0).
Why link_end(const std::string& name);
// The kinds of an interface record: lan and wan are made the router's
// interfaces, mobile is its mobile connection's, whose wwan0 zvlab
// mobile brings up.
inline constexpr const char* kKinds[] = {"lan", "wan", "mobile"};
// An interface record as the running router takes it, entry by entry (its
// name, address, kind; the fourth is the lookups' alone): a name as a
// link's end has (a mobile record may name wwan0), an IPv4 address the
// router can hold with its prefix length (/24 when none is given), which
// needs a name, and a known kind. Any may be null. A record that names an
// interface has a type the network makes (up to 9999). Which entry is
// wrong (kType: the type) and why.
struct WrongEntry {
    std::size_t entry;
    std::string why;
};
inline constexpr std::size_t kType = static_cast<std::size_t>(-1);
std::optional<WrongEntry> interface_record(long long type, const lab::Record& entries);
// Two of a router's interface records that name one interface, which the
// router cannot have twice: `items` are the lab's records, as stored.
Why one_interface_a_name(const std::vector<lab::InventoryItem>& items, int router);
// The two ends of a link: a router's with itself only between two
// interfaces that it names, and that differ.
Why ends(int a, const std::string& a_iface, int b, const std::string& b_iface);

}  // namespace zvlab::check

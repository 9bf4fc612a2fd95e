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
// The two ends of a link: a router's with itself only between two
// interfaces that it names, and that differ.
Why ends(int a, const std::string& a_iface, int b, const std::string& b_iface);

}  // namespace zvlab::check

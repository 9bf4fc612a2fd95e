// What every kind of store shares: where this lab runs its routers, the
// store as it may be shown, and the names of a router's settings and kinds.
#include "store.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <filesystem>
#include <utility>

#include "layout.hpp"
#include "zv/answer.h"

namespace lab {

// The result is the host name, a colon and the directory, such as "alpha:/srv/lab". The path is
// made absolute and its links resolved, so that one directory reached by different spellings gives
// the same text. If that fails, the configured path is used as it is.
std::string this_host() {
    char name[HOST_NAME_MAX + 1] = {};
    // The buffer starts zeroed and its last byte is never offered, so a name cut short is still
    // terminated.
    if (gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
    std::error_code failed;
    const std::string& lab = LabLayout::current().dir();
    const auto dir = std::filesystem::weakly_canonical(std::filesystem::absolute(lab, failed), failed);
    return std::string(name) + ":" + (failed ? lab : dir.string());
}

std::string shown_location(const std::string& location) {
    std::string shown = location;
    // The user information of a URI: user:password@ keeps its user alone.
    const std::size_t start = shown.find("://");
    if (start != std::string::npos) {
        const std::size_t end = shown.find_first_of("/?", start + 3);
        // The last @ before the path or query ends the user information, so a password may itself
        // hold an @.
        const std::size_t at = shown.rfind('@', end == std::string::npos ? shown.size() : end);
        const std::size_t colon = shown.find(':', start + 3);
        if (at != std::string::npos && at > start && colon < at) shown.replace(colon, at - colon, ":***");
    }
    // password=... among the parameters.
    for (std::size_t at = 0; (at = shown.find("password=", at)) != std::string::npos;) {
        const std::size_t value = at + 9;
        // The word counts as a parameter only at the very start or right after ?, & or a space;
        // otherwise the search goes on behind it.
        if (at > 0 && std::string("?& ").find(shown[at - 1]) == std::string::npos) {
            at = value;
            continue;
        }
        const std::size_t end = shown.find_first_of("& ", value);
        shown.replace(value, (end == std::string::npos ? shown.size() : end) - value, "***");
        // Continues after the three stars, so the same parameter is not found again.
        at = value + 3;
    }
    return shown;
}

const char* setting_name(Setting setting) {
    switch (setting) {
    case Setting::address: return "address";
    case Setting::port: return "port";
    case Setting::user: return "user";
    case Setting::pass: return "pass";
    case Setting::protocol: return "protocol";
    }
    return "";
}

namespace {

// A host name as the resolver takes it: labels of letters, digits and
// hyphens, between dots.
bool host_name(const std::string& name) {
    if (name.empty() || name.size() > 253 || name.front() == '.' || name.back() == '.') return false;
    // Length of the label being read; a dot sets it back to 0. In "a..b" the second dot finds 0
    // and the name is refused.
    std::size_t label = 0;
    for (const char c : name) {
        if (c == '.') {
            if (label == 0) return false;
            // The last label cannot be empty, since a trailing dot was refused above.
            label = 0;
        } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '-') {
            // A label holds at most 63 characters; the 64th refuses the name.
            if (++label > 63) return false;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

// Nothing returned means the address is accepted; a text is the message to show. "fe80::1" and
// "router1" pass for a real router and are refused for a simulated one.
std::optional<std::string> address_refused(const std::string& address, bool real) {
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return std::nullopt;
    if (real && (inet_pton(AF_INET6, address.c_str(), &v6) == 1 || host_name(address))) return std::nullopt;
    return address + (real ? " is neither an address nor a host name" : " is not an IPv4 address");
}

// The port has a limit of its own, taken from a different buffer size than the other settings.
// Each limit is one less than its size.
std::size_t setting_limit(Setting setting) {
    return setting == Setting::port ? ZV_ANSWER_SIZE - 1 : ZV_SETTING_SIZE - 1;
}

const std::string& Settings::operator[](Setting setting) const {
    switch (setting) {
    case Setting::address: return address;
    case Setting::port: return port;
    case Setting::user: return user;
    case Setting::pass: return pass;
    // The protocol is returned after the switch, so that every path yields a reference. It refers
    // into this object and is valid only as long as the object is.
    case Setting::protocol: break;
    }
    return protocol;
}

// as_const selects the overload above; without it this one would call itself forever. Casting
// const away is allowed because the object here is not const.
std::string& Settings::operator[](Setting setting) { return const_cast<std::string&>(std::as_const(*this)[setting]); }

namespace {

// Each router kind's names: as the store keeps it, and as zvlab and the
// dashboard show it (and zvlab import takes it).
struct KindNames {
    RouterKind kind;
    const char* stored;
    const char* shown;
};
// Each RouterKind needs a row here, since both directions of naming search this table. Only ssh
// differs between its two names: stored as "ssh", shown as "real".
constexpr KindNames kKindNames[] = {
    {RouterKind::simulated, "simulated", "simulated"},
    {RouterKind::ssh, "ssh", "real"},
    {RouterKind::replay, "replay", "replay"},
};

const KindNames& names_of(RouterKind kind) {
    for (const KindNames& names : kKindNames)
        if (names.kind == kind) return names;
    // A kind without a row would be named as simulated.
    return kKindNames[0];
}

}  // namespace

const char* kind_name(RouterKind kind) { return names_of(kind).stored; }

const char* kind_shown(RouterKind kind) { return names_of(kind).shown; }

// Takes stored names only: "ssh" is found, while "real" gives nothing. kind_shown_named does the
// reverse.
std::optional<RouterKind> kind_named(std::string_view name) {
    for (const KindNames& names : kKindNames)
        if (name == names.stored) return names.kind;
    return std::nullopt;
}

namespace {

// Each record kind's name, entries and key.
struct RecordNames {
    RecordKind kind;
    const char* name;
    std::size_t entries;
    const char* key;
};
// A product has a single entry and an empty key name, as its key is always 0.
constexpr RecordNames kRecordNames[] = {
    {RecordKind::sim, "sim", kSimEntries, "position"},
    {RecordKind::interface, "interface", kInterfaceEntries, "type"},
    {RecordKind::product, "product", 1, ""},
};

// The argument's enum type picks between this and the router kinds' names_of. A kind without a row
// would get the sim row, with its entry count.
const RecordNames& names_of(RecordKind kind) {
    for (const RecordNames& names : kRecordNames)
        if (names.kind == kind) return names;
    return kRecordNames[0];
}

}  // namespace

const char* record_kind_name(RecordKind kind) { return names_of(kind).name; }

// The match is exact, case included; an unknown name gives nothing and does not fall back to a
// kind.
std::optional<RecordKind> record_kind_named(std::string_view name) {
    for (const RecordNames& names : kRecordNames)
        if (name == names.name) return names.kind;
    return std::nullopt;
}

std::size_t record_entries(RecordKind kind) { return names_of(kind).entries; }

const char* record_key_name(RecordKind kind) { return names_of(kind).key; }

std::optional<RouterKind> kind_shown_named(std::string_view name) {
    for (const KindNames& names : kKindNames)
        if (name == names.shown) return names.kind;
    return std::nullopt;
}

}  // namespace lab

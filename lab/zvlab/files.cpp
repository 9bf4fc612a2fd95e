// What a router shows of itself, set by the lab: its status, settings and
// logs in its root, and its records in the store.
#include <unistd.h>

#include <algorithm>
#include <iostream>

#include "checks.hpp"
#include "settings.hpp"
#include "table.hpp"
#include "uid_range.hpp"
#include "zvlab.hpp"

namespace zvlab {
namespace {

using check::Why;

// The most of a router's file that zvlab reads to rewrite: what the router's
// own programs read whole, and far beyond any settings, status or log file
// the lab writes. A larger one, sparse or not, is the router's doing.
constexpr std::size_t kMostRewritten = std::size_t{8} << 20;

// A name of a file or directory in one directory.
bool file_name(const std::string& name) {
    return name != "." && name != ".." && name.find('/') == std::string::npos && one_line(name);
}

// A record of the router at a key: a SIM's position or an interface's type.
int record(lab::RecordKind kind, const Args& args) {
    const std::string key_name = lab::record_key_name(kind);
    const std::size_t entries = lab::record_entries(kind);
    if (args.size() < 2 || args.size() > entries + 2)
        return usage(std::string(lab::record_kind_name(kind)) + " needs a router id, a " + key_name + " and at most " +
                     std::to_string(entries) + " entries");
    const int router = router_id(args[0]);
    if (!router) return 1;
    const int key = whole_number(args[1], 1, 2147483647);
    if (!key) return usage("the " + key_name + " must be a number above 0: " + args[1]);
    lab::Record record;
    for (std::size_t i = 2; i < args.size(); ++i)
        record.push_back(args[i] == "\\N" ? lab::Entry{} : lab::Entry{args[i]});
    if (kind == lab::RecordKind::interface)
        if (const auto wrong = check::interface_record(key, record)) return usage(wrong->why);
    auto store = open_store_locked();
    if (!store) return 2;
    if (kind == lab::RecordKind::sim) return found_or_said(store->put_sim(router, key, record), router);
    const lab::Status stored = store->transaction([&](lab::Store& in) -> lab::Status {
        const auto put = in.put_interface(router, key, record);
        if (!put) return put.status();
        if (!*put) return lab::Failure{not_in_lab(router)};
        return interface_names_once(in, {router});
    });
    if (!stored) return fail(stored);
    return network_changed(router);
}

// The router's file with one "<name>: <value>" entry set: the first line
// of that name replaced, or the entry added at the end.
std::string with_entry(const std::string& text, const std::string& name, const std::string& value) {
    // The text is rebuilt line by line, and each line gets its newline back, the last one too if
    // it had none. Setting B to 3 in "A: 1\nB: 2" gives "A: 1\nB: 3\n"; an empty text gives the
    // new entry alone.
    std::string edited;
    bool replaced = false;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        // The colon is part of the match, so setting IP leaves a line "IP6: x" alone. Once one
        // line is replaced, later lines of the same name are kept as they are.
        if (line.rfind(name + ":", 0) == 0 && !replaced) {
            line = name + ": " + value;
            replaced = true;
        }
        edited += line + "\n";
    }
    if (!replaced) edited += name + ": " + value + "\n";
    return edited;
}

// Appends the arguments from `first` on to the router's file, a line each.
int append_lines(const lab::RootDir& root, const std::string& path, const Args& args, std::size_t first) {
    auto text = root.read_file(path, kMostRewritten);
    if (!text) return fail(text.status());
    if (!text->empty() && text->back() != '\n') *text += '\n';
    for (std::size_t i = first; i < args.size(); ++i) *text += args[i] + "\n";
    const lab::Status written = root.replace_file(path, *text, lab::Owner::router);
    return written ? 0 : fail(written);
}

// The router's settings functions of a profile, one a line, sorted: what
// completion offers. Only names are read, so the router's files are safe
// to look at even while it changes them; the profile's directory is
// reached as every file beneath the root is, a link the router made refused.
// The names are the router's: escaped on a terminal.
int list_functions(const std::string& id, const std::string& profile) {
    const int router = router_id(id);
    if (!router) return 1;
    if (!profile.empty() && !file_name(profile)) return usage("not a file name: " + profile);
    if (const int said = simulated_router(router, "settings")) return said;
    const auto root = open_root(router);
    if (!root) return 2;
    const auto names = root->list_dir(lab::in_router::settings_dir(profile));
    if (!names) return fail(names.status());
    std::vector<std::string> functions;
    constexpr std::string_view kPrefix = "settings.";
    for (const std::string& name : *names)
        if (name.size() > kPrefix.size() && name.starts_with(kPrefix) && one_line(name))
            functions.push_back(name.substr(kPrefix.size()));
    std::sort(functions.begin(), functions.end());
    std::string lines;
    for (const std::string& function : functions) lines += function + "\n";
    std::cout << for_output(STDOUT_FILENO, lines) << std::flush;
    return std::cout ? 0 : fail("cannot write the list");
}

// An entry the router's status program computes itself, which no line
// of its file changes: ppp's State and IP are its wwan0's.
Why computed_entry(int router, const std::string& category, const std::string& name) {
    if (category != "ppp" || (name != "State" && name != "IP")) return std::nullopt;
    return "status ppp " + name + " is the mobile connection's, which the router reads from its wwan0: set it with " +
           "zvlab mobile " + std::to_string(router) + " <address>|down";
}

// A category as zv_status shows it: the router's own status program, asked
// through the service (a router that is down starts, as for any request).
// What it prints is the router's: escaped on a terminal.
int read_status(const std::string& id, const std::string& category) {
    const int router = router_id(id);
    if (!router) return 1;
    if (const int said = simulated_router(router, "status")) return said;
    std::string answer;
    if (!ask_service(zv_lab_status_read, router, 0, answer, true, category.c_str())) return fail(answer);
    std::cout << for_output(STDOUT_FILENO, answer) << std::flush;
    return std::cout ? 0 : fail("cannot write the status");
}

}  // namespace

lab::Status interface_names_once(lab::Store& store, const std::set<int>& routers) {
    const auto items = store.inventory();
    if (!items) return items.status();
    for (const int router : routers)
        if (const Why twice = check::one_interface_a_name(*items, router)) return lab::Failure{*twice};
    return {};
}

int sim(const Args& args) { return record(lab::RecordKind::sim, args); }

int interface(const Args& args) { return record(lab::RecordKind::interface, args); }

int product(const Args& args) {
    if (args.size() != 2) return usage("product needs a router id and a product");
    const int router = router_id(args[0]);
    if (!router) return 1;
    auto store = open_store_locked();
    if (!store) return 2;
    return found_or_said(store->put_product(router, args[1]), router);
}

int status(const Args& args) {
    if (args.size() != 2 && args.size() != 4)
        return usage("status needs a router id and a category, then a name and a value to set one");
    const std::string& category = args[1];
    if (category.empty() || category[0] == '.' || category.find('/') != std::string::npos || !one_line(category))
        return usage("not a category name: " + category);
    if (args.size() == 2) return read_status(args[0], category);
    const std::string &name = args[2], &value = args[3];
    if (name.empty() || name.find(':') != std::string::npos || !one_line(name))
        return usage("not an entry name: " + name);
    if (!one_line(value)) return usage("a value is one line");
    const int router = router_id(args[0]);
    if (!router) return 1;
    if (const Why computed = computed_entry(router, category, name)) return usage(*computed);
    const Known known = known_router(args[0], "status");
    if (!known.router) return known.status;

    const auto root = open_root(known.router);
    if (!root) return 2;
    if (const lab::Status made = make_dir(*root, lab::in_router::kStatus, lab::router_owner(known.router)); !made)
        return fail(made);
    const std::string path = lab::in_router::status(category);
    const auto text = root->read_file(path, kMostRewritten);
    if (!text) return fail(text.status());
    const lab::Status written = root->replace_file(path, with_entry(*text, name, value), lab::Owner::router);
    return written ? 0 : fail(written);
}

int settings(const Args& given) {
    Args args = given;
    std::string profile;
    if (args.size() > 1 && args[1] == "--profile") {
        if (args.size() < 3) return usage("--profile needs a value");
        profile = args[2];
        args.erase(args.begin() + 1, args.begin() + 3);
    }
    if (args.size() == 1) return list_functions(args[0], profile);
    if (args.size() < 3) return usage("settings needs a router id, a function and lines");
    const std::string& function = args[1];
    for (const std::string& name : {profile, function})
        if (!name.empty() && !file_name(name)) return usage("not a file name: " + name);
    for (std::size_t i = 2; i < args.size(); ++i)
        if (!one_line(args[i])) return usage("a settings line is one line");
    const Known known = known_router(args[0], "settings");
    if (!known.router) return known.status;
    const auto root = open_root(known.router);
    if (!root) return 2;
    if (!profile.empty())
        if (const lab::Status made =
                make_dir(*root, lab::in_router::settings_dir(profile), lab::router_owner(known.router));
            !made)
            return fail(made);
    return append_lines(*root, lab::in_router::settings(profile, function), args, 2);
}

int log(const Args& args) {
    if (args.size() < 3) return usage("log needs a router id, a log name and lines");
    const std::string& which = args[1];
    const char* file = which == "slog"    ? lab::in_router::kSystemLog
                       : which == "rlog"  ? lab::in_router::kRemoteLog
                       : which == "dmesg" ? lab::in_router::kKernelLog
                                          : nullptr;
    if (!file) return usage("logs are slog, rlog and dmesg, not " + which);
    for (std::size_t i = 2; i < args.size(); ++i)
        if (!one_line(args[i])) return usage("a log line is one line");
    const Known known = known_router(args[0], "log");
    if (!known.router) return known.status;
    const auto root = open_root(known.router);
    if (!root) return 2;
    return append_lines(*root, lab::in_router::log(file), args, 2);
}

}  // namespace zvlab

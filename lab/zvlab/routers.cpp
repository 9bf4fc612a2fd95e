// The lab and its routers: create, add and remove.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>

#include "disk.hpp"
#include "files.hpp"
#include "settings.hpp"
#include "uid_range.hpp"
#include "zvlab.hpp"

namespace zvlab {
namespace {

std::string random_password() {
    unsigned char bytes[8] = {};
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        if (read(fd, bytes, sizeof bytes) != static_cast<ssize_t>(sizeof bytes)) std::memset(bytes, 0, sizeof bytes);
        close(fd);
    }
    std::string password;
    char hex[3];
    for (unsigned char byte : bytes) {
        std::snprintf(hex, sizeof hex, "%02x", byte);
        password += hex;
    }
    return password;
}

}  // namespace

lab::Settings new_router_settings(int router) {
    return {"127.42." + std::to_string(router / 256) + "." + std::to_string(router % 256), "22", "admin",
            random_password(), "sim"};
}

namespace {

// What an add command asks for, its password read and every setting checked.
struct NewRouter {
    int router = 0;
    lab::Settings settings;
    bool real = false, password_from_stdin = false, protocol_given = false, settings_given = false;
    std::optional<std::string> replay{};  // the recording it answers from
    lab::Replay how{};
};

// The options after the id; nothing after a usage message.
std::optional<NewRouter> add_options(const Args& args, int router) {
    NewRouter asked{router, new_router_settings(router)};
    asked.settings.pass.clear();
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& option = args[i];
        if (option == "--password-stdin" || option == "--real") {
            (option == "--real" ? asked.real : asked.password_from_stdin) = true;
            continue;
        }
        if (option == "--cycle" || option == "--miss-fails") {
            (option == "--cycle" ? asked.how.cycle : asked.how.miss_fails) = true;
            continue;
        }
        if (option == "--replay") {
            if (++i == args.size()) return usage(option + " needs a value"), std::nullopt;
            asked.replay = args[i];
            continue;
        }
        asked.protocol_given |= option == "--protocol";
        lab::Setting setting;
        if (option == "--address")
            setting = lab::Setting::address;
        else if (option == "--port")
            setting = lab::Setting::port;
        else if (option == "--user")
            setting = lab::Setting::user;
        else if (option == "--protocol")
            setting = lab::Setting::protocol;
        else
            return usage("unknown option for add: " + option), std::nullopt;
        if (++i == args.size()) return usage(option + " needs a value"), std::nullopt;
        asked.settings[setting] = args[i];
        asked.settings_given = true;
    }
    return asked;
}

// The whole add command line, its password read; nothing after a usage message.
std::optional<NewRouter> add_command(const Args& args) {
    if (args.empty()) return usage("add needs a router id"), std::nullopt;
    const int router = router_id(args[0]);
    if (!router) return std::nullopt;
    auto asked = add_options(args, router);
    if (!asked) return std::nullopt;
    lab::Settings& settings = asked->settings;
    // A replayed router is as it was recorded: its password alone may be given.
    if (asked->replay && (asked->real || asked->settings_given))
        return usage("--replay takes no settings but --password-stdin: they are the recording's"), std::nullopt;
    if (!asked->replay && (asked->how.cycle || asked->how.miss_fails))
        return usage("--cycle and --miss-fails are for --replay"), std::nullopt;
    if (asked->real) {
        // A router of its own, over SSH: the lab makes up nothing of it. One
        // reached by key alone is given no password.
        if (std::find(args.begin(), args.end(), "--address") == args.end())
            return usage("a real router needs --address"), std::nullopt;
        if (!asked->protocol_given) settings.protocol = "ssh";
    }
    if (const auto wrong = lab::address_refused(settings.address, asked->real))
        return usage("--address: " + *wrong), std::nullopt;
    if (asked->password_from_stdin) {
        if (!std::getline(std::cin, settings.pass)) return usage("no password on standard input"), std::nullopt;
    } else if (!asked->real) {
        settings.pass = random_password();
    }
    for (lab::Setting setting : lab::kSettings)
        if (settings[setting].size() > lab::setting_limit(setting))
            return usage(std::string(lab::setting_name(setting)) + " longer than " +
                         std::to_string(lab::setting_limit(setting)) + " characters"),
                   std::nullopt;
    return asked;
}

// A file written whole and read back: a web interface must never find its
// credentials empty or cut.
lab::Status write_checked(const lab::RootDir& root, const std::string& path, const std::string& text,
                          lab::Owner owner) {
    if (lab::Status written = root.replace_file(path, text, owner); !written) return written;
    const auto back = root.read_file(path);
    if (!back) return back.status();
    if (*back != text) return lab::Failure{"cannot write " + root.describe(path) + ": it reads back otherwise"};
    return {};
}

// The directories of a router's root. The root's own (/etc, /var, /web)
// are in a directory of the lab's; those beneath them may be anything the
// router made, and are reached through the root.
lab::Status make_dirs(int router, const lab::RouterRoot& where, const lab::RootDir& root) {
    for (const std::string_view dir : lab::in_router::kDirectories) {
        if (dir.rfind('/') != 0) {
            if (lab::Status made = make_dir(root, dir, lab::router_owner(router)); !made) return made;
        } else if (mkdir((where / std::string(dir)).c_str(), 0700) != 0 && errno != EEXIST) {
            return lab::Failure{"cannot create " + where / std::string(dir) + ": " + std::strerror(errno)};
        }
    }
    for (const char* dir : lab::in_router::kRouterOwned)
        if (lab::Status given = give_dir(root, dir, lab::router_owner(router)); !given) return given;
    return {};
}

// A file an add writes in a router's root.
struct Seed {
    std::string path;
    std::string text;
    lab::Owner owner;
};

// The web interface's credentials, and in a fresh root what a new router holds.
std::vector<Seed> seeds(int router, const lab::Settings& settings, bool fresh) {
    std::vector<Seed> files = {{lab::in_router::kWebUser, settings.user, lab::Owner::lab},
                               {lab::in_router::kWebPass, settings.pass, lab::Owner::lab}};
    if (fresh) {
        files.push_back({lab::in_router::kHostname, "router" + std::to_string(router) + "\n", lab::Owner::router});
        files.push_back({lab::in_router::kHosts, "127.0.0.1\tlocalhost\n", lab::Owner::router});
        files.push_back({lab::in_router::kPasswd, "root:x:0:0:root:/:/bin/sh\n", lab::Owner::router});
        files.push_back({lab::in_router::kGroup, "root:x:0:\n", lab::Owner::router});
    }
    return files;
}

// A router's root: its own /etc, /var and /tmp, seeded with what a fresh
// router holds, and the credentials of its web interface beside them.
// Its files are the lab owner's alone (umask 077), and in a lab of root
// they belong to the router's own id, which root inside it is.
lab::Status fill_router_root(int router, const lab::RouterRoot& where, const lab::Settings& settings, bool fresh) {
    if (mkdir(where.path().c_str(), 0700) != 0 && errno != EEXIST)
        return lab::Failure{"cannot create " + where.path() + ": " + std::strerror(errno)};
    const auto root = lab::RootDir::open(where.path(), "router " + std::to_string(router), lab::router_owner(router));
    if (!root) return root.status();
    if (lab::Status made = make_dirs(router, where, *root); !made) return made;
    for (const Seed& file : seeds(router, settings, fresh))
        if (lab::Status written = write_checked(*root, file.path, file.text, file.owner); !written) return written;
    return {};
}

// The mark of a root an add is at work on (leftovers.cpp).
lab::Status make_mark(const std::string& mark) {
    const int marked = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (marked < 0) return lab::Failure{"cannot create " + mark + ": " + std::strerror(errno)};
    close(marked);
    return {};
}

lab::Status remove_tree(const std::string& path) {
    if (const std::error_code failed = lab::remove_router_root(path))
        return lab::Failure{"cannot remove " + path + ": " + failed.message()};
    return {};
}

int added(const NewRouter& asked) {
    std::cout << "router " << asked.router << " at " << asked.settings.address << ", root "
              << router_root(asked.router).path() << "\n";
    return 0;
}

}  // namespace

// A new router's root is made whole beside the others and renamed into
// place, marked as an add's until the store has its router: a router
// exists when both are there, and a failed or killed add leaves neither.
lab::Result<std::string> place_root(int router, const lab::Settings& settings) {
    const lab::RouterRoot root = router_root(router), staged(layout().staged_router(router));
    std::error_code ignored;
    std::filesystem::remove_all(staged.path(), ignored);  // a killed add's
    const auto undo = [&] { std::filesystem::remove_all(staged.path(), ignored); };
    if (lab::Status filled = fill_router_root(router, staged, settings, true); !filled)
        return undo(), lab::Failure{filled.why()};
    const int dir = ::open(staged.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) fsync(dir), close(dir);
    const std::string mark = layout().adding_router(router);
    if (const lab::Status marked = make_mark(mark); !marked) return undo(), lab::Failure{marked.why()};
    if (std::rename(staged.path().c_str(), root.path().c_str()) != 0)
        return undo(), unlink(mark.c_str()), lab::Failure{"cannot create " + root.path() + ": " + std::strerror(errno)};
    return mark;
}

namespace {

int make_router(lab::Store& store, const NewRouter& asked) {
    const auto mark = place_root(asked.router, asked.settings);
    if (!mark) return fail(mark.status());
    // A router another host entered meanwhile is that host's: this add
    // entered nothing, and takes nothing away.
    if (const lab::Status stored =
            store.add_router(asked.router, lab::RouterKind::simulated, asked.settings, lab::this_host());
        !stored) {
        lab::remove_router_root(router_root(asked.router).path());
        unlink(mark->c_str());
        return fail(stored);
    }
    unlink(mark->c_str());
    return added(asked);
}

// Set up anew, the router keeps its old credentials when the store
// cannot take the new ones.
int renew_router(lab::Store& store, const NewRouter& asked) {
    const lab::RouterRoot root = router_root(asked.router);
    const auto old_user = lab::read_whole_file(root.web_user());
    if (!old_user) return fail(old_user.status());
    const auto old_pass = lab::read_whole_file(root.web_pass());
    if (!old_pass) return fail(old_pass.status());
    // Marked, so that what a kill leaves half-written is cleared.
    const std::string mark = layout().adding_router(asked.router);
    if (const lab::Status marked = make_mark(mark); !marked) return fail(marked);
    const lab::Status filled = fill_router_root(asked.router, root, asked.settings, false);
    if (!filled) return unlink(mark.c_str()), fail(filled);
    if (const lab::Status stored =
            store.add_router(asked.router, lab::RouterKind::simulated, asked.settings, lab::this_host());
        !stored) {
        (void)lab::replace_file(root.web_user(), *old_user);
        (void)lab::replace_file(root.web_pass(), *old_pass);
        unlink(mark.c_str());
        return fail(stored);
    }
    unlink(mark.c_str());
    return added(asked);
}

int add_simulated(lab::Store& store, const NewRouter& asked) {
    const int router = asked.router;
    const std::string root = router_root(router).path();
    const auto found = store.entry(router);
    if (!found) return fail(found.status());
    const bool entered = found->has_value();
    // Another host's router: its root and processes are there, not here.
    if (const auto host = entered ? store.simulated_elsewhere(**found) : std::nullopt)
        return fail("router " + std::to_string(router) + " is simulated on " + *host +
                    " already (remove it there first)");
    std::error_code ignored;
    if (!entered && std::filesystem::exists(root, ignored))  // left by an add killed before it entered the router
        if (lab::Status removed = remove_tree(root); !removed) return fail(removed);
    return std::filesystem::exists(root, ignored) ? renew_router(store, asked) : make_router(store, asked);
}

}  // namespace

std::vector<std::string> files_an_add_writes() {
    std::vector<std::string> paths;
    for (const Seed& file : seeds(0, {}, true)) paths.push_back(file.path);
    return paths;
}

int create(const Args& args) {
    std::string location;
    if (args.size() == 2 && args[0] == "--store")
        location = args[1];
    else if (!args.empty())
        return usage("create [--store postgresql://<host>[:<port>]/<database>]");
    if (const auto made = lab::Store::create(location); !made) {
        std::string error = made.status().why();
        // The default lab is root's to make, or another's to use.
        if (geteuid() != 0 && !std::getenv("ZV_LAB_DIR"))
            error += "; make a lab of your own with: export ZV_LAB_DIR=$HOME/lab; zvlab create";
        return fail(error);
    }
    std::cout << "lab ready at " << layout().dir();
    const std::string store = lab::LabSettings::current().store();
    if (!store.empty()) std::cout << ", its store at " << lab::shown_location(store);
    std::cout << "\n";
    return 0;
}

int add(const Args& args) {
    const auto asked = add_command(args);
    if (!asked) return 1;
    auto store = open_store_locked();
    if (!store) return 2;
    if (asked->real) return add_real(*store, asked->router, asked->settings);
    if (asked->replay)
        return add_replay(*store, asked->router, *asked->replay, asked->how,
                          asked->password_from_stdin ? std::optional(asked->settings.pass) : std::nullopt);
    if (const int status = add_simulated(*store, *asked); status != 0) return status;
    return network_changed(asked->router);
}

int remove(const Args& args) {
    const int router = only_router(args, "remove");
    if (!router) return 1;
    auto store = open_store_locked();
    if (!store) return 2;
    const auto found = store->entry(router);
    if (!found) return fail(found.status());
    if (const auto host = *found ? store->simulated_elsewhere(**found) : std::nullopt)
        return fail("router " + args[0] + " is simulated on " + *host + ": remove it there");
    // Its processes end first: none runs on when its root is gone.
    zv_reply reply;
    if (zv_call_running(zv_op_lab, router, zv_lab_forget, 0, nullptr, &reply) == 0 && reply.result != 0)
        return fail(reply.payload);
    if (const int stopped = web_stop(router)) return stopped;
    const auto gone = store->remove_router(router);
    if (!gone) return fail(gone.status());
    const bool entered = *gone;
    const std::string root = router_root(router).path();
    std::error_code ignored;
    const bool files = std::filesystem::exists(root, ignored);
    if (const lab::Status removed = remove_tree(root); !removed) return fail(removed);
    if (!entered && files)
        std::cout << "router " << router << " was not in the store: removed the files left at " << root << "\n";
    return 0;
}

}  // namespace zvlab

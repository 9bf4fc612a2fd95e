// What zvlab's commands share: how they complain, how they take a router
// id, the lab's lock and store, and the lab service.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "client.h"
#include "layout.hpp"
#include "recording.hpp"
#include "rootfs.hpp"
#include "router_state.hpp"
#include "status.hpp"
#include "store/store.hpp"

namespace zvlab {

using Args = std::vector<std::string>;

// A wrong command line: says so on standard error, with a hint; status 1.
int usage(std::string_view complaint);
// Said on standard error of a command that is done all the same.
void note(std::string_view remark);
// The lab could not do it: says why; status 2.
int fail(std::string_view complaint);
// A failed status said as fail() says it.
int fail(const lab::Status& status);

// A whole decimal number from low to high, or 0.
int whole_number(const std::string& text, long low, long high);
// A router id as every command takes it, or 0 after a usage message.
int router_id(const std::string& text);
// The one router id of a command that takes nothing else, or 0 after a
// usage message.
int only_router(const Args& args, std::string_view command);
bool one_line(const std::string& text);

const lab::LabLayout& layout();
lab::RouterRoot router_root(int router);

// The lab's lock, held while zvlab changes the lab: the store's routers
// and their roots, and every file of a router. Released when zvlab ends.
// Whoever takes it clears what an add killed midway left (leftovers.cpp).
lab::Status lock_lab();
// Clears such leftovers before a command that may not take the lock,
// unless another zvlab holds it.
void tidy_lab();
void clear_leftovers();  // the lab's lock held
bool has_leftovers();
// The files an add writes beneath a router's root (routers.cpp).
std::vector<std::string> files_an_add_writes();
// A new simulated router's settings: its address of the lab's, a password
// of its own.
lab::Settings new_router_settings(int router);
// A new simulated router's root, made and put in place, marked as an add's
// until its router is entered in the store; the mark, for the caller to
// remove once it is.
lab::Result<std::string> place_root(int router, const lab::Settings& settings);
// The store; on failure says why and gives nothing.
std::unique_ptr<lab::Store> open_store();
// The store, opened under the lab's lock: for a command that changes the lab.
std::unique_ptr<lab::Store> open_store_locked();
// A router the lab does not have: the text, and said with status 2.
std::string not_in_lab(int router);
int no_router(int router);
// A router looked up in the store (a Result of a bool or an optional):
// the store's failure or a router the lab lacks said (status 2), or 0.
template <typename Found>
int found_or_said(const lab::Result<Found>& found, int router) {
    if (!found) return fail(found.status());
    return static_cast<bool>(*found) ? 0 : no_router(router);
}
// 0 when the lab has the router; otherwise the status, said as above.
int router_in_lab(int router);

// What a command that acts on simulated routers alone says of a real one.
std::string real_router(int router, std::string_view command);
// 0 when the router is simulated by this lab and has its root; otherwise
// the status, after saying why `command` cannot act on it.
int simulated_here(const lab::Store& store, const lab::RouterEntry& entry, std::string_view command);

// The same of a router the lab may or may not have, looked up without the
// lab's lock, for a command that changes nothing of the lab.
int simulated_router(int router, std::string_view command);

// A simulated router of this lab, in the store and with its root, whose
// id is `text`; or the status to end with (1 or 2), which has been said.
// Takes the lab's lock, for the change that follows.
struct Known {
    int router = 0;
    int status = 0;
};
Known known_router(const std::string& text, std::string_view command);

// A router's root, opened for its files to be reached beneath it with
// nothing the router made followed (root.cpp); nothing after saying why.
std::optional<lab::RootDir> open_root(int router);
// A directory beneath the root (not the root's own /etc or /var), made
// unless it is there; a new one is handed to `owner`.
lab::Status make_dir(const lab::RootDir& root, std::string_view path, std::optional<uid_t> owner);
// Hands a directory beneath the root to `owner`.
lab::Status give_dir(const lab::RootDir& root, std::string_view path, std::optional<uid_t> owner);

// The interface records of `routers`, as the store holds them now, name
// each interface once, or why not: in the transaction that stored them.
lab::Status interface_names_once(lab::Store& store, const std::set<int>& routers);

// A request of the lab service, with `text` when it carries one; with
// `start`, one is started if none runs. `answer` is its payload whole.
bool ask_service(zv_lab_command command, int router, int key, std::string& answer, bool start = true,
                 const char* text = nullptr);
// The service's status; nothing, with why in `why`, when it gives none.
std::optional<lab::ServiceStatus> ask_status(std::string& why, bool start = true);
// Whether the service's lock is held: by a service that runs.
bool service_runs();

// The commands, one a function, grouped by file.
int create(const Args& args);  // routers.cpp
int add(const Args& args);
int remove(const Args& args);
int add_real(lab::Store& store, int router, const lab::Settings& settings);  // real.cpp
int accept_key(const Args& args);
int disconnect(const Args& args);
int record(const Args& args);  // replay.cpp
int replay(const Args& args);
// A router that answers from the recording at `path`, with its settings and
// records; its password, which no recording holds, when one is given.
int add_replay(lab::Store& store, int router, const std::string& path, const lab::Replay& how,
               const std::optional<std::string>& password);
// That router stored, from its recording (read from how.file), in one transaction.
lab::Status store_replayed(lab::Store& store, int router, const lab::Replay& how, const lab::Recording& recording,
                           const std::optional<std::string>& password);
// What a replayed router answers from, as list --json, export and
// topology export show it: {"file", "cycle", "miss_fails"}; null for another router.
nlohmann::ordered_json replay_json(const lab::RouterEntry& entry);
// A path as a replayed router keeps it: absolute, without . and .. in it.
std::string absolute(const std::string& path);
int list(const Args& args);  // contents.cpp
int export_store(const Args& args);
int import_store(const Args& args);
int sim(const Args& args);  // files.cpp
int interface(const Args& args);
int product(const Args& args);
int status(const Args& args);
int settings(const Args& args);
int log(const Args& args);
int web(const Args& args);  // web.cpp
int web_stop(int router);
int start(const Args& args);  // lifecycle.cpp
int stop(const Args& args);
int reboot(const Args& args);
int shell(const Args& args);
int service(const Args& args);
int config(const Args& args);
int requests(const Args& args);
int run_as_control_host(const Args& args);  // net.cpp
int mobile(const Args& args);
int capture(const Args& args);
int link(const Args& args);
int list_links(const Args& args);
// A link's loss, per million, as a percentage the way link list shows it.
std::string percent(int ppm);
// The links as link list --json and topology export show them.
nlohmann::ordered_json links_json(const std::vector<lab::Link>& links);
int topology(const Args& args);   // topology.cpp
int dashboard(const Args& args);  // dashboard.cpp
// A router was added or its interfaces changed in the lab: the service, if
// one runs, starts it unless it was stopped by hand, or makes its
// interfaces again. 0, or the status after saying why not; 0 too when the
// service went away before it answered, after saying that the change is
// stored for the next service to take.
int network_changed(int router);

}  // namespace zvlab

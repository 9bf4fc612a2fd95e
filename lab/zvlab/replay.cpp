// Recorded routers: a router's requests recorded to a file (record), a
// router that answers from one (add --replay), and what one holds (replay
// show). A recording is a file anyone may have handed the lab: it is read
// bounded and checked whole, and what it holds is shown escaped.
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <memory>

#include "disk.hpp"
#include "files.hpp"
#include "recording.hpp"
#include "request_log.hpp"
#include "table.hpp"
#include "zvlab.hpp"

namespace zvlab {
namespace {

constexpr char kRecordUsage[] = "record start <id> [--to <file>] | record stop <id>";

}  // namespace

std::string absolute(const std::string& path) {
    std::error_code ignored;
    const auto made = std::filesystem::absolute(path, ignored);
    return made.empty() ? path : made.lexically_normal().string();
}

namespace {

// One request of the service for a router, with a text; 0, or 2 after saying why.
int ask(zv_lab_command command, int router, const std::string& text, bool start) {
    std::string answer;
    if (ask_service(command, router, 0, answer, start, text.empty() ? nullptr : text.c_str()))
        return std::cout << answer, 0;
    // No service runs: it records nothing.
    if (!start && !service_runs()) return fail("router " + std::to_string(router) + " is not being recorded");
    return fail(answer);
}

// The recording's requests, each with how many answers it holds, in the
// order they first came.
struct Held {
    std::string shown;
    long answers = 0, missed = 0;
};

std::vector<Held> held(const lab::Recording& recording) {
    std::vector<Held> requests;
    std::map<std::string, std::size_t> at;
    for (const lab::Recorded& request : recording.requests) {
        const std::string shown = lab::request_shown(request);
        const auto [found, fresh] = at.try_emplace(shown, requests.size());
        if (fresh) requests.push_back({shown});
        ++(request.missed ? requests[found->second].missed : requests[found->second].answers);
    }
    return requests;
}

int show(const std::string& path) {
    const auto recording = lab::read_recording(path);
    if (!recording) return fail(recording.status());
    const lab::RecordedRouter& router = recording->router;
    std::string text = "recording of router " + std::to_string(router.router) + " (" + lab::kind_name(router.kind) +
                       "), " + std::to_string(recording->requests.size()) + " requests, " +
                       std::to_string(router.records.size()) + " records\n";
    for (const Held& request : held(*recording)) {
        text += "  " + std::to_string(request.answers) + " " + request.shown;
        text += request.missed ? ", missed " + std::to_string(request.missed) + "\n" : "\n";
    }
    // The misses the lab's routers replaying it have met so far.
    if (auto store = open_store()) {
        const auto routers = store->routers();
        if (!routers) return fail(routers.status());
        for (const lab::RouterEntry& entry : *routers) {
            if (entry.kind != lab::RouterKind::replay || entry.replay.file != absolute(path)) continue;
            const auto misses = lab::read_whole_file(layout().replay_misses(entry.id));
            text += "router " + std::to_string(entry.id) +
                    " replays it; its misses so far:" + (misses && !misses->empty() ? "\n" + *misses : " none\n");
        }
    }
    std::cout << for_output(STDOUT_FILENO, text);
    return 0;
}

}  // namespace

int record(const Args& args) {
    if (args.size() < 2 || (args[0] != "start" && args[0] != "stop")) return usage(kRecordUsage);
    const int router = router_id(args[1]);
    if (!router) return 1;
    if (args[0] == "stop") {
        if (args.size() != 2) return usage(kRecordUsage);
        return ask(zv_lab_record_stop, router, "", false);
    }
    std::string file = "recording-" + std::to_string(router) + ".jsonl";
    if (args.size() == 4 && args[2] == "--to")
        file = args[3];
    else if (args.size() != 2)
        return usage(kRecordUsage);
    if (const int said = router_in_lab(router)) return said;
    file = absolute(file);
    if (const int said = ask(zv_lab_record_start, router, file, true)) return said;
    std::cout << "recording router " << router << " to " << for_output(STDOUT_FILENO, file) << "\n";
    return 0;
}

int replay(const Args& args) {
    if (args.size() != 2 || args[0] != "show") return usage("replay show <file>");
    return show(args[1]);
}

lab::Status store_replayed(lab::Store& store, int router, const lab::Replay& how, const lab::Recording& recording,
                           const std::optional<std::string>& password) {
    lab::Settings settings = recording.router.settings;
    settings.pass = password.value_or("");
    for (const lab::Setting setting : lab::kSettings)
        if (settings[setting].size() > lab::setting_limit(setting))
            return lab::Failure{"the recording " + how.file + " holds a " + lab::setting_name(setting) +
                                " longer than " + std::to_string(lab::setting_limit(setting)) + " characters"};
    // Its records as they were when it was recorded, with it in one go.
    return store.transaction([&](lab::Store& in) -> lab::Status {
        if (const auto gone = in.remove_router(router); !gone) return gone.status();
        if (lab::Status entered = in.add_router(router, lab::RouterKind::replay, settings, "", how); !entered)
            return entered;
        for (const lab::InventoryItem& item : recording.router.records) {
            lab::InventoryItem mine = item;
            mine.router = router;
            if (const auto put = in.put(mine); !put) return put.status();
        }
        return {};
    });
}

int add_replay(lab::Store& store, int router, const std::string& path, const lab::Replay& how,
               const std::optional<std::string>& password) {
    lab::Replay replay = how;
    replay.file = absolute(path);
    // Checked whole before the router of that id, if there is one, is touched.
    const auto recording = lab::read_recording(replay.file);
    if (!recording) return fail(recording.status());
    // A router of that id that ran is gone first: its processes and its root.
    zv_reply reply;
    zv_call_running(zv_op_lab, router, zv_lab_forget, 0, nullptr, &reply);
    lab::remove_router_root(router_root(router).path());
    if (const lab::Status added = store_replayed(store, router, replay, *recording, password); !added)
        return fail(added);
    unlink(layout().replay_misses(router).c_str());
    std::cout << "router " << router << " replays " << for_output(STDOUT_FILENO, replay.file) << "\n";
    return 0;
}

}  // namespace zvlab

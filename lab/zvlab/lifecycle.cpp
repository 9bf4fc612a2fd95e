// The lab service and its routers' lives: start, stop, reboot, a shell in
// a router, the service itself, the lab's settings and its request log.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>

#include "disk.hpp"
#include "request_log.hpp"
#include "settings.hpp"
#include "table.hpp"
#include "terminal.hpp"
#include "zvlab.hpp"

namespace zvlab {
namespace {

// start, stop or reboot: one request of the service for a router of this lab.
int lifecycle(const std::string& command, zv_lab_command code, const Args& args) {
    if (args.empty()) return usage(command + " needs a router id");
    long down = -1;
    if (code == zv_lab_reboot && args.size() == 3 && args[1] == "--down") {
        down = whole_number(args[2], 0, 3600);
        if (!down && args[2] != "0") return usage("--down takes seconds from 0 to 3600: " + args[2]);
    } else if (args.size() != 1) {
        return usage(code == zv_lab_reboot ? "reboot <id> [--down <seconds>]" : command + " <id>");
    }
    const Known known = known_router(args[0], command);
    if (!known.router) return known.status;
    std::string answer;
    if (!ask_service(code, known.router, static_cast<int>(down), answer)) return fail(answer);
    return 0;
}

// The service stops its routers before it ends, which takes as long as
// the kernel needs to put away their namespaces: it is waited for, and
// said after a second.
// The lab left whole, to copy or remove: its routers' disks too.
int lab_left_whole() {
    if (lab::host_root()) lab::unmount_router_disks(layout().routers());
    return 0;
}

int stop_service() {
    if (!service_runs()) return lab_left_whole();  // none to stop
    std::string answer;
    // The routers that run stop with the service.
    const auto status = ask_status(answer, false);
    const int routers = status ? static_cast<int>(std::ranges::count_if(
                                     status->routers, [](const auto& router) { return lab::runs(router.second); }))
                               : 0;
    // It may end before its answer is out: what counts is that its lock
    // is free, for then the process is gone.
    const bool asked = ask_service(zv_lab_shutdown, 0, 0, answer, false);
    for (int waited = 0; service_runs(); ++waited) {
        if (!asked && waited == 40) return fail(answer);  // one that does not answer this user
        if (waited == 20)
            std::cerr << "zvlab: waiting for "
                      << (routers > 0 ? std::to_string(routers) + (routers == 1 ? " router" : " routers")
                                      : std::string("the lab service"))
                      << " to stop\n";
        usleep(50000);
    }
    return lab_left_whole();
}

}  // namespace

int start(const Args& args) { return lifecycle("start", zv_lab_start, args); }

int stop(const Args& args) { return lifecycle("stop", zv_lab_stop, args); }

int reboot(const Args& args) { return lifecycle("reboot", zv_lab_reboot, args); }

// An interactive shell in a simulated router, isolated as every request
// is, on a terminal of its own; ends with the shell's status.
int shell(const Args& args) {
    if (args.size() != 1) return usage("shell needs one router id");
    const Known known = known_router(args[0], "shell");
    if (!known.router) return known.status;
    const char* term = std::getenv("TERM");
    zv_reply reply;
    std::string error;
    const int called = relay_terminal(
        [&](int terminal) { return zv_shell(known.router, term && *term ? term : "dumb", terminal, &reply); }, error);
    if (!error.empty()) return fail(error);
    // A shell's own status comes with no text; a refusal, with why.
    if (called != 0 || reply.result < 0 || reply.length > 0) return fail(reply.payload);
    return reply.result;
}

int service(const Args& args) {
    if (args.size() != 1) return usage("service start|stop|status");
    std::string why;
    if (args[0] == "start") {
        const auto status = ask_status(why);
        if (!status) return fail(why);
        std::cout << "lab service of " << layout().dir()
                  << " runs: " << for_output(STDOUT_FILENO, lab::service_line(*status)) << "\n";
        return 0;
    }
    if (args[0] == "stop") return stop_service();
    if (args[0] == "status") {
        const auto status = ask_status(why, false);
        if (!status) {
            if (service_runs()) return fail(why);  // one that does not answer this user
            std::cout << "no lab service runs for " << layout().dir() << "\n";
            return 3;
        }
        // What real routers' servers said of their sessions is among it.
        std::cout << "lab service of " << layout().dir()
                  << " runs: " << for_output(STDOUT_FILENO, lab::status_shown(*status));
        return 0;
    }
    return usage("service start|stop|status");
}

int config(const Args& args) {
    if (args.size() > 2) return usage("config [<name> [<value>]]");
    if (args.size() == 2) {
        if (const lab::Status taken = lab::check_setting(args[0], args[1]); !taken) return usage(taken.why());
        if (const lab::Status locked = lock_lab(); !locked) return fail(locked);
        const lab::Status set = lab::set_setting(args[0], args[1]);
        return set ? 0 : fail(set);  // lab.conf could not be written: a full disk, say
    }
    const auto settings = lab::LabSettings::read(layout().config());
    if (!settings) return fail(settings.why());
    bool found = false;
    for (const lab::SettingRow& row : lab::setting_rows()) {
        if (!args.empty() && args[0] != row.name) continue;
        found = true;
        std::cout << row.name << " = " << (*settings)[row.key] << "   # " << row.says << "\n";
    }
    return found ? 0 : usage("no such setting: " + args[0]);
}

int requests(const Args& args) {
    const bool follow = args.size() == 1 && args[0] == "--follow";
    if (!args.empty() && !follow) return usage("requests [--follow]");
    const std::string path = layout().request_log();
    if (follow)
        for (lab::LogFollower log(path);; usleep(200000)) {
            for (const std::string& line : log.lines())
                if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fputc('\n', stdout) == EOF)
                    return 2;
            std::fflush(stdout);
        }
    const lab::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd && errno == ENOENT && !lab::lab_exists())
        return fail("no lab at " + layout().dir() + " (create it with: zvlab create)");
    if (!fd) return errno == ENOENT ? 0 : fail("cannot read " + path + ": " + std::strerror(errno));
    char chunk[65536];
    for (ssize_t got; (got = read(fd.get(), chunk, sizeof chunk)) > 0;)
        if (std::fwrite(chunk, 1, static_cast<std::size_t>(got), stdout) != static_cast<std::size_t>(got)) return 2;
    std::fflush(stdout);
    return 0;
}

}  // namespace zvlab

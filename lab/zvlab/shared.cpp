// What zvlab's commands share.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "checks.hpp"
#include "recording.hpp"
#include "table.hpp"
#include "zvlab.hpp"

namespace zvlab {

// A complaint may carry what a router said (a real router's SSH server
// may send any bytes): escaped on a terminal, as every output is.
int usage(std::string_view complaint) {
    std::cerr << "zvlab: " << for_output(STDERR_FILENO, complaint) << "\nTry 'zvlab --help'.\n";
    return 1;
}

void note(std::string_view remark) { std::cerr << "zvlab: " << for_output(STDERR_FILENO, remark) << "\n"; }

int fail(std::string_view complaint) {
    note(complaint);
    return 2;
}

int fail(const lab::Status& status) { return fail(status.why()); }

int whole_number(const std::string& text, long low, long high) {
    const auto number = check::whole(text, low, high);
    return number ? static_cast<int>(*number) : 0;
}

int router_id(const std::string& text) {
    const int router = whole_number(text, 1, 65535);
    if (!router) usage("router ids run from 1 to 65535: " + text);
    return router;
}

// Returns 0 once the complaint is printed, not usage()'s 1, which would pass for router 1.
int only_router(const Args& args, std::string_view command) {
    if (args.size() != 1) return usage(std::string(command) + " needs one router id"), 0;
    return router_id(args[0]);
}

bool one_line(const std::string& text) { return text.find_first_of("\r\n") == std::string::npos; }

const lab::LabLayout& layout() { return lab::LabLayout::current(); }

lab::RouterRoot router_root(int router) { return layout().router(router); }

namespace {

// The lab's lock: its descriptor, opened once, and whether zvlab holds it.
struct LabLock {
    int fd = -1;
    bool held = false;
};

LabLock& lab_lock() {
    static LabLock lock;  // the one lock of this run of zvlab
    return lock;
}

lab::Status open_lock(LabLock& lock) {
    if (lock.fd >= 0) return {};
    const std::string path = layout().zvlab_lock();
    lock.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock.fd >= 0) return {};
    // O_CREAT makes a missing lock file, so ENOENT means that the directory meant to hold it is
    // missing.
    if (errno == ENOENT) return lab::Failure{"no lab at " + layout().dir() + " (create it with: zvlab create)"};
    return lab::Failure{"cannot open " + path + ": " + std::strerror(errno)};
}

}  // namespace

lab::Status lock_lab() {
    LabLock& lock = lab_lock();
    if (lock.held) return {};
    if (lab::Status opened = open_lock(lock); !opened) return opened;
    // Waits for as long as another zvlab holds the lock; a signal that interrupts the wait only
    // starts it again.
    while (flock(lock.fd, LOCK_EX) != 0)
        if (errno != EINTR) return lab::Failure{"cannot lock " + layout().zvlab_lock() + ": " + std::strerror(errno)};
    lock.held = true;  // the descriptor stays open for as long as zvlab runs
    clear_leftovers();
    return {};
}

void tidy_lab() {
    LabLock& lock = lab_lock();
    // Looked for first, so that a command that changes nothing takes no lock
    // in a lab that has nothing to clear.
    if (lock.held || !has_leftovers() || !open_lock(lock).ok()) return;
    // Busy: its holder, an add at work or a zvlab that clears them as it
    // takes the lock, leaves none.
    if (flock(lock.fd, LOCK_EX | LOCK_NB) != 0) return;
    clear_leftovers();
    // Unlocked by hand because the descriptor stays open in `lock`, where a later lock_lab() finds
    // it.
    flock(lock.fd, LOCK_UN);
}

std::unique_ptr<lab::Store> open_store() {
    auto store = lab::Store::open();
    if (!store) return fail(store.status()), nullptr;
    return std::move(*store);
}

std::unique_ptr<lab::Store> open_store_locked() {
    if (const lab::Status locked = lock_lab(); !locked) return fail(locked), nullptr;
    return open_store();
}

std::string not_in_lab(int router) {
    const std::string id = std::to_string(router);
    return "no router " + id + " in the lab (add it with: zvlab add " + id + ")";
}

int no_router(int router) { return fail(not_in_lab(router)); }

int router_in_lab(int router) {
    const auto store = open_store();
    return store ? found_or_said(store->entry(router), router) : 2;
}

std::string real_router(int router, std::string_view command) {
    return "router " + std::to_string(router) + " is a real router: zvlab " + std::string(command) +
           " acts on simulated routers only";
}

int simulated_here(const lab::Store& store, const lab::RouterEntry& entry, std::string_view command) {
    const std::string id = std::to_string(entry.id);
    if (entry.kind == lab::RouterKind::ssh) return fail(real_router(entry.id, command));
    // A replayed router is refused as the router it recorded was, so that
    // a script sees what it saw then.
    if (entry.kind == lab::RouterKind::replay)
        if (const auto recording = lab::read_recording(entry.replay.file);
            recording && recording->router.kind == lab::RouterKind::ssh)
            return fail(real_router(entry.id, command));
    if (const auto host = store.simulated_elsewhere(entry)) return fail("router " + id + " is simulated on " + *host);
    if (!router_root(entry.id).exists())
        return fail("simulated router " + id + " has no root at " + router_root(entry.id).path());
    return 0;
}

int simulated_router(int router, std::string_view command) {
    const auto store = open_store();
    if (!store) return 2;
    const auto entry = store->entry(router);
    if (const int said = found_or_said(entry, router)) return said;
    return simulated_here(*store, **entry, command);
}

Known known_router(const std::string& text, std::string_view command) {
    const int router = router_id(text);
    if (!router) return {.status = 1};
    auto store = open_store_locked();
    if (!store) return {.status = 2};
    const auto entry = store->entry(router);
    if (const int said = found_or_said(entry, router)) return {.status = said};
    if (const int said = simulated_here(*store, **entry, command)) return {.status = said};
    return {.router = router};
}

bool ask_service(zv_lab_command command, int router, int key, std::string& answer, bool start, const char* text) {
    zv_reply reply{};
    const int called = (start ? zv_call : zv_call_running)(zv_op_lab, router, command, key, text, &reply);
    answer.assign(reply.payload, reply.length);
    return called == 0 && reply.result == 0;
}

std::optional<lab::ServiceStatus> ask_status(std::string& why, bool start) {
    zv_reply reply;
    const int called = (start ? zv_call : zv_call_running)(zv_op_lab, 0, zv_lab_status, 0, nullptr, &reply);
    if (called != 0 || reply.result != 0) return why = reply.payload, std::nullopt;
    auto status = lab::decoded_status(std::string(reply.payload, reply.length), reply.count);
    if (!status) why = "the lab service's status could not be read";
    return status;
}

bool service_runs() {
    const int lock = ::open(layout().service_lock().c_str(), O_RDONLY | O_CLOEXEC);
    if (lock < 0) return false;
    // A shared lock is refused only while another holds an exclusive one, so two probes at once
    // don't take each other for the service.
    const bool held = flock(lock, LOCK_SH | LOCK_NB) != 0;
    close(lock);
    return held;
}

}  // namespace zvlab

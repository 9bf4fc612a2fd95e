#include "service.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <span>
#include <thread>
#include <vector>

#include "record.hpp"
#include "requests.h"
#include "settings.hpp"
#include "zv/status.hpp"

namespace lab {
namespace {

std::optional<Setting> changed_by(int request) {
    switch (request) {
    case remote_change_address: return Setting::address;
    case remote_change_port: return Setting::port;
    case remote_change_user: return Setting::user;
    case remote_change_pass: return Setting::pass;
    case remote_change_protocol: return Setting::protocol;
    default: return std::nullopt;
    }
}

std::optional<Setting> asked_by(int request) {
    switch (request) {
    case remote_status_address: return Setting::address;
    case remote_status_port: return Setting::port;
    case remote_status_user: return Setting::user;
    case remote_status_pass: return Setting::pass;
    case remote_status_protocol: return Setting::protocol;
    default: return std::nullopt;
    }
}

// An id the lab does not hold is no router: nothing answers it.
Reply unknown(int router) { return unanswered("unknown router " + std::to_string(router)); }

// The service answered that there is no such record.
Reply no_record() { return {.result = ZV_WIRE_REFUSED}; }

// The request as the log shows it; a password never.
LoggedRequest described(const Request& request) {
    const int code = request.header.code;
    LoggedRequest logged{.router = request.header.router};
    const auto named = [&](std::string name, std::string detail = "") {
        logged.request = std::move(name);
        logged.detail = std::move(detail);
        return logged;
    };
    switch (request.header.op) {
    case zv_op_pipe:
        if (!request.text) return named(zv_request_name(code));
        if (code == remote_process) return named(zv_request_name(code), "command " + quoted(*request.text));
        if (code == remote_change_pass) return named(zv_request_name(code), "value ***");
        if (changed_by(code)) return named(zv_request_name(code), "value " + quoted(*request.text));
        return named(zv_request_name(code));
    case zv_op_sim: return named("database_sel_sim", "position " + std::to_string(request.header.key));
    case zv_op_interface: return named("database_sel_interface", "type " + std::to_string(request.header.key));
    case zv_op_product: return named("database_sel_product");
    case zv_op_shell: return named("zvlab shell");
    case zv_op_lab: return named(std::string("zvlab ") + zv_lab_command_name(code));
    default: return named("unknown");
    }
}

}  // namespace

Service::Service(const LabLayout& lab, std::unique_ptr<StorePool> store, std::function<void()> stop)
    : store_(std::move(store)),
      stop_(std::move(stop)),
      lab_(lab),
      network_([this](int router) { return network_plan(router); }, [this] { return link_plans(); }),
      routers_(lab, &network_),
      webs_(lab, network_),
      pid_(getpid()),
      started_(std::time(nullptr)) {
    // The lookups read the records snapshot rather than ask: the service
    // makes sure there is a current one while it runs.
    if (auto lease = store_->acquire(); lease) {
        if ((*lease)->shared())
            listener_ = std::make_unique<SnapshotListener>();
        else
            (*lease)->refresh_snapshot();
    }
}

Reply Service::handle(const Request& request, int client) {
    const auto began = std::chrono::steady_clock::now();
    const LabSettings settings = LabSettings::current();
    // Why a request was not done is logged with it; what a command printed is not.
    const auto log = [this, what = described(request), began,
                      limit = settings[Key::request_log_size] * 1024](const Reply& reply) {
        LoggedRequest line = what;
        line.result = reply.abandoned ? "abandoned" : std::to_string(reply.result);
        if (!reply.abandoned && reply.says_why())
            line.reason = quoted(reply.text.empty() ? "nothing stored" : reply.text);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
        line.ms = static_cast<long>(ms.count());
        log_.write(std::move(line), limit);
    };
    // A request being recorded is answered to the service, which records
    // it and answers the caller.
    const bool recorded = recorder_.records(request);
    const Reply reply = answer(request, recorded ? -1 : client, settings, log);
    if (recorded) recorder_.note(request, reply);
    // A status request changes nothing and is asked often (a dashboard
    // asks a few times a second): it would drown the routers' requests.
    if (request.header.op == zv_op_lab &&
        (request.header.code == zv_lab_status || request.header.code == zv_lab_status_read))
        return reply;
    // Logged before the answer goes out: a script that reads the log after
    // a tool finds the tool's requests there. A router that answers the
    // caller itself reports the end, which is logged then, before the
    // service lets go of the connection whose end the caller awaits.
    if (!reply.handed_off) log(reply);
    return reply;
}

Reply Service::answer(const Request& request, int client, const LabSettings& settings, const Finished& finished) {
    const int router = request.header.router;
    switch (request.header.op) {
    case zv_op_sim:
    case zv_op_interface:
    case zv_op_product: return record(request);
    case zv_op_lab:
        // What concerns the service itself, or a router it may no longer have.
        switch (request.header.code) {
        case zv_lab_status: return status();
        case zv_lab_shutdown: stop_(); return done();
        case zv_lab_forget: return forget(router);
        case zv_lab_web_stop: return webs_.stop(router);
        case zv_lab_net_refresh: return network_changed(router, settings);
        case zv_lab_net_host: return control_host();
        case zv_lab_record_start: return start_recording(router, request.text);
        case zv_lab_record_stop: {
            auto left_out = recorder_.stop(router);
            return left_out ? done(std::move(*left_out))
                            : refused("router " + std::to_string(router) + " is not being recorded");
        }
        default: break;
        }
        break;
    case zv_op_pipe:
    case zv_op_shell: break;
    default: return refused("not a request of this service");
    }
    return for_router(request, client, settings, finished);
}

Result<std::optional<Service::Found>> Service::look_up(int router) {
    auto lease = store_->acquire();
    if (!lease) return Failure{lease.why()};
    auto entry = (*lease)->entry(router);
    if (!entry) return Failure{entry.why()};
    if (!*entry) return std::optional<Found>();
    std::string elsewhere = (*lease)->simulated_elsewhere(**entry).value_or("");
    return std::optional<Found>(Found{std::move(**entry), std::move(elsewhere)});
}

// The router's entry, looked up once, answers what it holds and picks the
// Router that answers the rest.
Reply Service::for_router(const Request& request, int client, const LabSettings& settings, const Finished& finished) {
    const int id = request.header.router, code = request.header.code;
    auto found = look_up(id);
    if (!found) return unanswered(found.why());
    if (!*found) return unknown(id);
    const Call call{(*found)->entry, settings, (*found)->elsewhere, client, finished};
    if (answers_from_recording(call.entry.kind) && request.header.op != zv_op_shell && !asked_by(code))
        return replayed(call, request);
    if (request.header.op == zv_op_shell)
        return routers_.get(id, call.entry.kind)
            ->shell(call, request.text.value_or("dumb"), std::span(request.fds.data(), request.fd_count));
    if (request.header.op == zv_op_lab) return lab_command(call, request);
    if (const auto setting = asked_by(code)) return done(call.entry.settings[*setting]);
    if (const auto setting = changed_by(code)) return change(call, *setting, request.text);
    switch (code) {
    case remote_process:
        if (!request.text) return refused("no command given");
        return routers_.get(id, call.entry.kind)->run(call, *request.text);
    case remote_reconnect: return routers_.get(id, call.entry.kind)->reconnect(call);
    case remote_close_conn: {
        // A router the service does not hold has nothing open to let go.
        const auto held = routers_.find(id);
        return held ? held->disconnect(call) : done();
    }
    case remote_default_conf: return default_conf(call);
    default: return refused("not a request");
    }
}

Reply Service::replayed(const Call& call, const Request& request) {
    const Reply reply = routers_.get(call.entry.id, call.entry.kind)->replay(call, recorded_request(request));
    // What the recording says was done is done to the store as well, so
    // that the lookups after it read what they read then.
    if (reply.result != 0 || request.header.op != zv_op_pipe) return reply;
    if (const auto setting = changed_by(request.header.code)) {
        const Reply stored = change(call, *setting, request.text);
        return stored.result != 0 ? stored : reply;
    }
    if (request.header.code == remote_default_conf) {
        const Reply reset = default_conf(call);
        return reset.result != 0 ? reset : reply;
    }
    return reply;
}

Reply Service::start_recording(int router, const std::optional<std::string>& path) {
    if (!path) return refused("no file given to record to");
    RecordedRouter head;
    head.router = router;
    {
        auto lease = store_->acquire();
        if (!lease) return unanswered(lease.why());
        const auto entry = (*lease)->entry(router);
        if (!entry) return unanswered(entry.why());
        if (!*entry) return unknown(router);
        const auto records = (*lease)->inventory();
        if (!records) return unanswered(records.why());
        head.kind = (*entry)->kind;
        head.settings = (*entry)->settings;
        head.settings.pass.clear();  // never written
        for (const InventoryItem& item : *records)
            if (item.router == router) head.records.push_back(item);
    }
    // A replayed router's recording holds its misses alone: what a new
    // recording of the router it stands for must answer.
    const Status started = recorder_.start(router, *path, recording_head(head), answers_from_recording(head.kind));
    return started ? done() : refused(started.why());
}

Reply Service::change(const Call& call, Setting setting, const std::optional<std::string>& value) {
    const int id = call.entry.id;
    if (!value) return refused("no value given");
    if (value->size() > setting_limit(setting))
        return refused(std::string(setting_name(setting)) + " longer than " + std::to_string(setting_limit(setting)) +
                       " characters");
    // A router with an address of no form could not be reached, nor made.
    if (setting == Setting::address)
        if (const auto wrong = address_refused(*value, call.entry.kind == RouterKind::ssh))
            return refused(std::string(setting_name(setting)) + " " + *wrong);
    {
        auto lease = store_->acquire(StorePool::Use::change);
        if (!lease) return unanswered(lease.why());
        const auto stored = (*lease)->set(id, setting, *value);
        if (!stored) return unanswered(stored.why());
        if (!*stored) return unknown(id);  // removed meanwhile
    }
    Settings now = call.entry.settings;
    now[setting] = *value;
    if (const auto held = routers_.find(id)) held->changed(call, now);
    return done();
}

Reply Service::default_conf(const Call& call) {
    const int id = call.entry.id;
    Settings now;
    {
        auto lease = store_->acquire(StorePool::Use::change);
        if (!lease) return unanswered(lease.why());
        const auto defaults = (*lease)->defaults(id);
        if (!defaults) return unanswered(defaults.why());
        const auto reset = (*lease)->reset_to_defaults(id);
        if (!reset) return unanswered(reset.why());
        if (!*defaults || !*reset) return unknown(id);  // removed meanwhile
        now = **defaults;
    }
    if (const auto held = routers_.find(id)) held->changed(call, now);
    return done();
}

Reply Service::lab_command(const Call& call, const Request& request) {
    const int id = call.entry.id;
    switch (request.header.code) {
    case zv_lab_start: return routers_.get(id, call.entry.kind)->start(call);
    case zv_lab_stop: return routers_.get(id, call.entry.kind)->stop(call);
    case zv_lab_reboot: {
        const long down = request.header.key >= 0 ? request.header.key : call.settings[Key::reboot_down_time];
        return routers_.get(id, call.entry.kind)->reboot(call, down);
    }
    case zv_lab_accept_key: return routers_.get(id, call.entry.kind)->accept_key(call);
    case zv_lab_web_start: {
        // It serves inside its router, which starts with it as with a
        // request: not while it reboots or is stopped. One that cannot
        // start is served inside once it does (and in a lab of root on
        // the host's loopback meanwhile).
        // A start under way (the service's own, as it comes up) is waited for.
        const auto router = routers_.get(id, call.entry.kind);
        if (call.entry.kind == RouterKind::simulated)
            (void)(router->state().state == "down" ? router->start(call) : router->bring_up(call));
        return webs_.start(id);
    }
    case zv_lab_status_read: {
        if (!request.text) return refused("no status category given");
        // Read as zv_status reads it, by the router's own status program,
        // which alone knows what the router computes (ppp's state from its
        // wwan0). With key 1 (the dashboard) only a router that is up: a
        // look at its page starts nothing.
        const auto router = routers_.get(id, call.entry.kind);
        if (request.header.key == 1 && router->state().state != "up")
            return refused("router " + std::to_string(id) + " is not up");
        const Call own{call.entry, call.settings, call.elsewhere};  // answered here, not by the router
        return router->run(own, zv::status_command(*request.text));
    }
    default: return refused("not a lab command");
    }
}

// Being removed: its processes end, its session closes, its web interface
// stops. It may have no entry left by now.
Reply Service::forget(int router) {
    webs_.stop(router);
    if (const auto held = routers_.take(router)) held->forget();
    return done();
}

Reply Service::bring_up(int router, const LabSettings& settings) {
    auto found = look_up(router);
    if (!found) return unanswered(found.why());
    if (!*found) return done();  // removed meanwhile
    const Call call{(*found)->entry, settings, (*found)->elsewhere};
    return routers_.get(router, call.entry.kind)->bring_up(call);
}

Reply Service::network_changed(int router, const LabSettings& settings) {
    if (const Reply up = bring_up(router, settings); up.result != 0) return up;
    const Status made = network_.refresh(router);  // nothing to do for a router that does not run
    return made ? done() : unanswered(made.why());
}

void Service::bring_up_all() {
    // Read before the first request, which would otherwise share the store
    // with the first starts.
    struct Held {
        RouterEntry entry;
        std::string elsewhere;
    };
    std::vector<Held> all;
    if (auto lease = store_->acquire(); lease)
        if (auto routers = (*lease)->routers(); routers)
            for (RouterEntry& entry : *routers)
                if (entry.kind == RouterKind::simulated) {
                    std::string elsewhere = (*lease)->simulated_elsewhere(entry).value_or("");
                    if (elsewhere.empty()) all.push_back({std::move(entry), ""});
                }
    bringing_up_ = std::thread([this, all = std::move(all)] {
        // A few at a time: each start waits mostly for the kernel, which
        // makes many routers' namespaces and interfaces in the time of one.
        constexpr std::size_t kAtOnce = 15;
        std::atomic<std::size_t> next = 0;
        const LabSettings settings = LabSettings::current();
        const auto starter = [&] {
            for (std::size_t at; !stopping_ && (at = next++) < all.size();) {
                const Call call{all[at].entry, settings, all[at].elsewhere};
                const Reply up = routers_.get(call.entry.id, call.entry.kind)->bring_up(call);
                if (up.result != 0 && !stopping_) std::fprintf(stderr, "zvlabd: %s\n", up.text.c_str());
            }
        };
        std::vector<std::thread> starters;
        for (std::size_t i = 0; i < std::min(kAtOnce, all.size()); ++i) starters.emplace_back(starter);
        for (std::thread& one : starters) one.join();
    });
}

Reply Service::record(const Request& request) {
    const int router = request.header.router, key = request.header.key;
    auto lease = store_->acquire();
    if (!lease) return unanswered(lease.why());
    Store& store = **lease;
    if (request.header.op == zv_op_product) {
        const auto product = store.product(router);
        if (!product) return unanswered(product.why());
        return *product ? done(**product) : no_record();
    }
    const auto found = request.header.op == zv_op_sim ? store.sim(router, key) : store.interface(router, key);
    if (!found) return unanswered(found.why());
    if (!*found) return no_record();
    return {.count = static_cast<std::uint32_t>((*found)->size()), .text = wire::encoded_record(**found)};
}

Reply Service::status() {
    ServiceStatus status{.pid = pid_, .uptime = static_cast<long>(std::time(nullptr) - started_)};
    for (const auto& [id, router] : routers_.all()) status.routers[id] = router->state();
    return {.count = status_texts(status), .text = encoded_status(status)};
}

void Service::stop_everything() {
    // The routers being started go first, so that none starts after its stop.
    stopping_ = true;
    if (bringing_up_.joinable()) bringing_up_.join();
    webs_.stop_all();
    // All at once: a router's stop waits mostly for the kernel to delete
    // its interfaces, which it does for many routers in the time of one.
    std::vector<std::thread> stopping;
    for (const auto& [id, router] : routers_.all()) stopping.emplace_back([router] { router->forget(); });
    for (std::thread& one : stopping) one.join();
}

void Service::idle() { store_->checkpoint(); }

}  // namespace lab

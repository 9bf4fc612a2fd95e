// A real router's answers to the Router interface: each request's entry
// becomes the session's target, and what only a simulated router can do is
// refused.
#include "ssh_router.hpp"

namespace lab {
namespace {

SshTarget target_of(const Call& call) {
    const Settings& settings = call.entry.settings;
    return {.address = settings.address,
            .port = settings.port,
            .user = settings.user,
            .pass = settings.pass,
            .connect_timeout = call.settings[Key::ssh_connect_timeout],
            .keepalive_interval = call.settings[Key::ssh_keepalive_interval],
            .keepalive_timeout = call.settings[Key::ssh_keepalive_timeout],
            .idle_timeout = call.settings[Key::ssh_idle_timeout],
            .sessions = call.settings[Key::ssh_sessions_per_router]};
}

Reply refused_as_real(int id, const std::string& what) {
    return refused("router " + std::to_string(id) + " is real: " + what);
}

}  // namespace

Reply SshRouter::run(const Call& call, const std::string& command) {
    Reply reply;
    reply.result = run(target_of(call), command, call.client, call.settings[Key::request_timeout], kOutputLimit,
                       reply.text, reply.abandoned);
    return reply;
}

Reply SshRouter::shell(const Call&, const std::string&, std::span<const int>) {
    return refused_as_real(id_, "reach it with ssh");
}

Reply SshRouter::reconnect(const Call& call) {
    std::string error;
    return reconnect(target_of(call), error) ? done() : unanswered(error);
}

Reply SshRouter::disconnect(const Call&) {
    drop();
    return done();
}

// The next request brings what was changed: the sessions are kept while
// nothing they are made of changed, and replaced once their requests are
// done when it did.
void SshRouter::changed(const Call&, const Settings&) {}

Reply SshRouter::start(const Call&) { return refused_as_real(id_, "the lab does not start it"); }

Reply SshRouter::stop(const Call&) { return refused_as_real(id_, "the lab does not stop it"); }

Reply SshRouter::reboot(const Call&, long) { return refused_as_real(id_, "the lab does not reboot it"); }

Reply SshRouter::accept_key(const Call& call) {
    std::string error;
    return accept_key(target_of(call), error) ? done() : unanswered(error);
}

void SshRouter::forget() { drop(); }

}  // namespace lab

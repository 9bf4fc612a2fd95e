// Stand-in for the router-connection service's client: access settings from
// the lab store, commands run on simulated routers.
#include <cstring>
#include <string>

#include "cspipe.h"
#include "sandbox.hpp"
#include "store.hpp"

namespace {

// One less than the 8192 bytes callers bring, because pipe_request writes the closing zero at
// answer[size]: a full text of 8191 characters puts it at index 8191, the buffer's last byte.
constexpr std::size_t kOutputLimit = 8191;

// Gives nothing for a request that changes no setting, which handle uses as its test for a change.
std::optional<lab::Setting> changed(client_request request) {
    switch (request) {
    case remote_change_address: return lab::Setting::address;
    case remote_change_port: return lab::Setting::port;
    case remote_change_user: return lab::Setting::user;
    case remote_change_pass: return lab::Setting::pass;
    case remote_change_protocol: return lab::Setting::protocol;
    default: return std::nullopt;
    }
}

// The same mapping picks the setting in handle and the length in answer_limit, so a status request
// added here gets its smaller limit too.
std::optional<lab::Setting> asked(client_request request) {
    switch (request) {
    case remote_status_address: return lab::Setting::address;
    case remote_status_port: return lab::Setting::port;
    case remote_status_user: return lab::Setting::user;
    case remote_status_pass: return lab::Setting::pass;
    case remote_status_protocol: return lab::Setting::protocol;
    default: return std::nullopt;
    }
}

// The most an answer to this request may hold: callers size their buffers
// for status answers at 30 bytes, for everything else at 8192.
std::size_t answer_limit(client_request request) {
    const auto setting = asked(request);
    // The limit goes by the request and not by the outcome, so an error text for a status request
    // is cut to the setting's length as well. A setting_limit above 29 would put the closing zero
    // past a 30-byte buffer.
    return setting ? lab::setting_limit(*setting) : kOutputLimit;
}

std::string unknown(int router) { return "unknown router " + std::to_string(router); }

// Every router of this lab is simulated: "sim" names the transport, and a
// router reached over "ssh" (whose web interface speaks HTTPS) is reached
// the same way here.
bool simulated(const std::string& protocol) { return protocol == "sim" || protocol == "ssh"; }

int run(int router, const char* command, std::string& text) {
    // The comma expression stores the message in text and then yields -1; the other failures found
    // here are reported the same way.
    if (!command) return text = "no command given", -1;
    std::string error;
    auto store = lab::Store::open(error);
    if (!store) return text = error, -1;
    const auto protocol = store->get(router, lab::Setting::protocol);
    if (!protocol) return text = unknown(router), -1;
    store.reset();  // not held while the command runs
    if (!simulated(*protocol)) return text = "no transport for protocol '" + *protocol + "'", -1;
    return lab::run_on_router(router, command, text, kOutputLimit);
}

int change(int router, lab::Setting setting, const char* value, std::string& text) {
    if (!value) return text = "no value given", -1;
    // A value of exactly the limit is accepted. A longer one is refused here, since a later status
    // request would give back only its first part.
    if (std::strlen(value) > lab::setting_limit(setting))
        return text = std::string(lab::setting_name(setting)) + " longer than " +
                      std::to_string(lab::setting_limit(setting)) + " characters",
               -1;
    std::string error;
    auto store = lab::Store::open(error);
    if (!store) return text = error, -1;
    if (!store->set(router, setting, value)) return text = store->error(), -1;
    return 0;
}

int status(int router, lab::Setting setting, std::string& text) {
    std::string error;
    auto store = lab::Store::open(error);
    if (!store) return text = error, -1;
    const auto value = store->get(router, setting);
    if (!value) return text = unknown(router), -1;
    text = *value;
    return 0;
}

// Opens and keeps no connection: success means that the store knows the router, its protocol is a
// simulated one and router_reachable agrees.
int reconnect(int router, std::string& text) {
    std::string error;
    auto store = lab::Store::open(error);
    if (!store) return text = error, -1;
    const auto protocol = store->get(router, lab::Setting::protocol);
    if (!protocol) return text = unknown(router), -1;
    if (!simulated(*protocol)) return text = "no transport for protocol '" + *protocol + "'", -1;
    if (!lab::router_reachable(router)) return text = "simulated router " + std::to_string(router) + " has no root", -1;
    return 0;
}

int reset(int router, std::string& text) {
    std::string error;
    auto store = lab::Store::open(error);
    if (!store) return text = error, -1;
    if (!store->reset_to_defaults(router)) return text = unknown(router), -1;
    return 0;
}

// Tries the command first, then the changes, then the status questions, and leaves the rest to the
// switch. Only run and change look at parameter, and both refuse null. Closing has nothing to undo
// and leaves text empty.
int handle(int router, client_request request, const char* parameter, std::string& text) {
    if (request == remote_process) return run(router, parameter, text);
    if (const auto setting = changed(request)) return change(router, *setting, parameter, text);
    if (const auto setting = asked(request)) return status(router, *setting, text);
    switch (request) {
    case remote_default_conf: return reset(router, text);
    case remote_reconnect: return reconnect(router, text);
    case remote_close_conn: return 0;
    default: return text = "not a request", -1;
    }
}

}  // namespace

// The caller owns answer, which needs room for answer_limit(request) characters and the closing
// zero. A failure's message arrives in the same buffer as an answer, so only the result tells them
// apart.
extern "C" __attribute__((visibility("default"))) int pipe_request(int router, client_request request,
                                                                   const char* parameter, char* answer) {
    std::string text;
    const int result = handle(router, request, parameter, text);
    // Longer text is cut without a sign: 10000 characters of command output give a size of 8191.
    const std::size_t size = std::min(text.size(), answer_limit(request));
    std::memcpy(answer, text.data(), size);
    answer[size] = '\0';
    return result;
}

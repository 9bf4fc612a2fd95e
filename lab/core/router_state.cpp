#include "router_state.hpp"

#include <cstdio>

#include "recording.hpp"

namespace lab {
namespace {

constexpr char kNoService[] = "no lab service runs";

// What follows `word` in `said`, after a space or ": ", or in brackets.
std::string after(const std::string& said, const std::string& word) {
    std::string rest = said.substr(word.size());
    if (rest.starts_with(": ")) return rest.substr(2);
    if (rest.starts_with(" (") && rest.ends_with(")")) return rest.substr(2, rest.size() - 3);
    return rest.starts_with(" ") ? rest.substr(1) : rest;
}

// A real router's sessions, or why it has none: "real, " and the rest.
RouterState real_state(const std::string* said, bool service) {
    if (!service) return {"no session", kNoService, std::nullopt, Tone::plain};
    const std::string sessions = said && said->starts_with("real, ") ? said->substr(6) : "no session";
    if (sessions.starts_with("connecting to "))
        return {"connecting", after(sessions, "connecting to"), std::nullopt, Tone::passing};
    if (!sessions.starts_with("no session")) return {"connected", sessions, std::nullopt, Tone::good};
    const std::string why = after(sessions, "no session");
    // Closed after its idle time, or by hand: nothing went wrong.
    const bool quiet =
        why.empty() || why == "dropped" || (why.starts_with("closed after ") && why.ends_with(" s idle"));
    return {"no session", why, std::nullopt, quiet ? Tone::plain : Tone::failed};
}

RouterState simulated_state(const std::string* said, bool service) {
    if (!service) return {"down", kNoService, std::nullopt, Tone::plain};
    // One the service has not met is down too: it starts with its next request.
    const std::string text = said ? *said : "down (starts with its next request)";
    if (long left = 0; std::sscanf(text.c_str(), "rebooting (%ld s left)", &left) == 1)
        return {"rebooting", std::to_string(left) + " s left", left, Tone::passing};
    if (text == "up") return {"up", "", std::nullopt, Tone::good};
    if (text == "starting") return {"starting", "", std::nullopt, Tone::passing};
    if (text.starts_with("down")) return {"down", after(text, "down"), std::nullopt, Tone::failed};
    const std::string name = text.substr(0, text.find(' '));
    return {name, after(text, name), std::nullopt, Tone::plain};
}

// A replayed router: how many requests it answered and missed.
RouterState replay_state(const std::string* said, bool service) {
    if (!service) return {"replay", kNoService, std::nullopt, Tone::plain};
    const auto counts = said ? replay_counts(*said) : std::nullopt;
    if (!counts) return {"replay", "0 answered, 0 missed", std::nullopt, Tone::good};
    return {"replay", *counts, std::nullopt, counts->ends_with(" 0 missed") ? Tone::good : Tone::failed};
}

}  // namespace

ServiceStatus read_service_status(const std::string& answer) {
    ServiceStatus status;
    std::size_t at = 0;
    for (std::size_t end; (end = answer.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = answer.substr(at, end - at);
        int router = 0, words = 0;
        if (std::sscanf(line.c_str(), "pid %ld, up %ld s", &status.pid, &status.uptime) == 2) continue;
        if (std::sscanf(line.c_str(), "router %d: %n", &router, &words) == 1 && words > 0)
            status.routers[router] = line.substr(static_cast<std::size_t>(words));
    }
    return status;
}

const char* tone_name(Tone tone) {
    switch (tone) {
    case Tone::good: return "good";
    case Tone::passing: return "passing";
    case Tone::failed: return "failed";
    case Tone::plain: break;
    }
    return "plain";
}

RouterState router_state(const RouterEntry& entry, const ServiceStatus* service,
                         const std::optional<std::string>& elsewhere) {
    if (elsewhere) return {"elsewhere", "simulated on " + *elsewhere, std::nullopt, Tone::plain};
    const std::string* said = nullptr;
    if (service)
        if (const auto found = service->routers.find(entry.id); found != service->routers.end()) said = &found->second;
    switch (entry.kind) {
    case RouterKind::ssh: return real_state(said, service);
    case RouterKind::replay: return replay_state(said, service);
    case RouterKind::simulated: break;
    }
    return simulated_state(said, service);
}

}  // namespace lab

/*
 * Carries the lab service's answer over the wire and turns it into the words and tones that views
 * show. encoded_status lays out a fixed head and then one block of equal size per router;
 * decoded_status reads the same layout back and gives nothing when a single text is amiss, never a
 * partial answer. router_state looks up a router's entry and passes it to the function for its
 * kind, which tests for a missing service before it looks at the entry. The functions share no
 * state and work from their arguments alone.
 */
#include "router_state.hpp"

#include <charconv>
#include <vector>

#include "record.hpp"
#include "recording.hpp"
#include "status.h"

namespace lab {
namespace {

constexpr char kNoService[] = "no lab service runs";

// A real router's sessions, as its state's reason and in its display.
std::string sessions_to(const RouterStatus& router) {
    // One session reads "session to " and the address; two read "2 sessions to ", and none "0
    // sessions to ".
    return (router.sessions == 1 ? std::string("session") : std::to_string(router.sessions) + " sessions") + " to " +
           router.where;
}

// `said` is null when the service has no entry for the router. That ends as "no session" with an
// empty reason and a plain tone; an entry in any state but the two tested here ends there too,
// with its own reason.
RouterState real_state(const RouterStatus* said, bool service) {
    if (!service) return {"no session", kNoService, std::nullopt, Tone::plain};
    if (said && said->state == "connecting") return {"connecting", said->where, std::nullopt, Tone::passing};
    if (said && said->state == "connected") return {"connected", sessions_to(*said), std::nullopt, Tone::good};
    // Closed after its idle time, or by hand: nothing went wrong.
    const bool failed = said && (said->how == "refused" || said->how == "lost");
    return {"no session", said ? said->reason : "", std::nullopt, failed ? Tone::failed : Tone::plain};
}

RouterState simulated_state(const RouterStatus* said, bool service) {
    if (!service) return {"down", kNoService, std::nullopt, Tone::plain};
    // One the service has not met is down too: it starts with its next request.
    if (!said) return {"down", "starts with its next request", std::nullopt, Tone::failed};
    // The seconds go out twice, as words and as a number: a `left` of 3 gives the reason "3 s
    // left" and 3 beside it.
    if (said->state == "rebooting")
        return {"rebooting", std::to_string(said->left) + " s left", said->left, Tone::passing};
    if (said->state == "up") return {"up", "", std::nullopt, Tone::good};
    if (said->state == "starting") return {"starting", "", std::nullopt, Tone::passing};
    if (said->state == "down") return {"down", said->reason, std::nullopt, Tone::failed};
    // A state not tested above, "stopped" for one, keeps its own name and reason in a plain tone.
    return {said->state, said->reason, std::nullopt, Tone::plain};
}

// A replayed router: how many requests it answered and missed.
RouterState replayed_state(const RouterStatus* said, bool service) {
    if (!service) return {"replay", kNoService, std::nullopt, Tone::plain};
    if (!said) return {"replay", "0 answered, 0 missed", std::nullopt, Tone::good};
    // A single miss is enough for the failed tone: 12 answered and 1 missed is shown as failed, 0
    // and 0 as good.
    return {"replay", std::to_string(said->answered) + " answered, " + std::to_string(said->missed) + " missed",
            std::nullopt, said->missed == 0 ? Tone::good : Tone::failed};
}

// The whole text has to be a decimal number that fits a long. "12x" is refused because parsing
// stops before its end, and an empty or overflowing text because from_chars reports an error; a
// minus sign is accepted.
std::optional<long> number(const std::string& text) {
    long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::uint32_t status_texts(const ServiceStatus& status) {
    // This has to agree with the slots encoded_status fills and with the count decoded_status
    // accepts: the head, plus one block for each router.
    return static_cast<std::uint32_t>(ZV_STATUS_HEAD + ZV_STATUS_ROUTER * status.routers.size());
}

std::string encoded_status(const ServiceStatus& status) {
    // Each slot starts without a value, and decoded_status refuses a record in which a text comes
    // back null, so every field of the layout needs its assignment below.
    std::vector<std::optional<std::string>> texts(status_texts(status));
    texts[zv_status_pid] = std::to_string(status.pid);
    texts[zv_status_uptime] = std::to_string(status.uptime);
    std::size_t at = ZV_STATUS_HEAD;
    for (const auto& [id, router] : status.routers) {
        // `which` counts from the start of the current router's block; `at` moves on by one block
        // only after all its fields are set.
        const auto field = [&](zv_status_router which) -> std::optional<std::string>& { return texts[at + which]; };
        field(zv_status_id) = std::to_string(id);
        field(zv_status_kind) = kind_name(router.kind);
        field(zv_status_state) = router.state;
        field(zv_status_how) = router.how;
        field(zv_status_reason) = router.reason;
        field(zv_status_left) = std::to_string(router.left);
        field(zv_status_sessions) = std::to_string(router.sessions);
        field(zv_status_where) = router.where;
        field(zv_status_file) = router.file;
        field(zv_status_answered) = std::to_string(router.answered);
        field(zv_status_missed) = std::to_string(router.missed);
        at += ZV_STATUS_ROUTER;
    }
    return wire::encoded_record(texts);
}

std::optional<ServiceStatus> decoded_status(const std::string& payload, std::uint32_t count) {
    // The first test must come before the subtraction, which is unsigned and would wrap round for
    // a shorter count. A count of exactly the head is valid and means no routers.
    if (count < ZV_STATUS_HEAD || (count - ZV_STATUS_HEAD) % ZV_STATUS_ROUTER != 0) return std::nullopt;
    std::vector<std::string> texts;
    const char* at = payload.data();
    const char* end = at + payload.size();
    for (std::uint32_t i = 0; i < count; ++i) {
        const char* text;
        std::uint32_t length;
        if (!zv_record_next(&at, end, &text, &length) || !text) return std::nullopt;
        texts.emplace_back(text, length);
    }
    ServiceStatus status;
    const auto pid = number(texts[zv_status_pid]), uptime = number(texts[zv_status_uptime]);
    if (!pid || !uptime) return std::nullopt;
    status.pid = *pid, status.uptime = *uptime;
    // The count was checked to be the head plus whole blocks, so a block that starts inside
    // `texts` also ends inside it.
    for (std::size_t first = ZV_STATUS_HEAD; first < texts.size(); first += ZV_STATUS_ROUTER) {
        const auto field = [&](zv_status_router which) -> const std::string& { return texts[first + which]; };
        const auto id = number(field(zv_status_id));
        const auto kind = kind_named(field(zv_status_kind));
        const auto left = number(field(zv_status_left)), sessions = number(field(zv_status_sessions));
        const auto answered = number(field(zv_status_answered)), missed = number(field(zv_status_missed));
        if (!id || !kind || !left || !sessions || !answered || !missed) return std::nullopt;
        // Should two blocks carry the same id, the later one replaces the earlier.
        status.routers[static_cast<int>(*id)] = {.kind = *kind,
                                                 .state = field(zv_status_state),
                                                 .how = field(zv_status_how),
                                                 .reason = field(zv_status_reason),
                                                 .left = *left,
                                                 .sessions = *sessions,
                                                 .where = field(zv_status_where),
                                                 .file = field(zv_status_file),
                                                 .answered = *answered,
                                                 .missed = *missed};
    }
    return status;
}

std::string status_shown(const RouterStatus& router) {
    switch (router.kind) {
    case RouterKind::ssh:
        if (router.state == "connected") return "real, " + sessions_to(router);
        if (router.state == "connecting") return "real, connecting to " + router.where;
        if (router.reason.empty()) return "real, no session";
        // A refusal's reason follows a colon, as in "real, no session: " and the reason; any other
        // reason stands in brackets.
        return "real, no session" + (router.how == "refused" ? ": " + router.reason : " (" + router.reason + ")");
    case RouterKind::replay: return lab::replay_state(router.file, router.answered, router.missed);
    case RouterKind::simulated: break;
    }
    if (router.state == "rebooting") return "rebooting (" + std::to_string(router.left) + " s left)";
    return router.reason.empty() ? router.state : router.state + " (" + router.reason + ")";
}

std::string service_line(const ServiceStatus& status) {
    return "pid " + std::to_string(status.pid) + ", up " + std::to_string(status.uptime) + " s";
}

std::string status_shown(const ServiceStatus& status) {
    std::string text = service_line(status) + "\n";
    // The map keeps its keys sorted, so the lines come in ascending order of router id.
    for (const auto& [id, router] : status.routers)
        text += "router " + std::to_string(id) + ": " + status_shown(router) + "\n";
    return text;
}

bool runs(const RouterStatus& router) {
    // The test names the states in which nothing runs, so any other counts as running: "starting",
    // "rebooting" and "connecting", but also an empty or unknown one.
    return router.state != "down" && router.state != "stopped" && router.state != "no session" &&
           router.state != "replay";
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
    // Another host's simulation outranks everything else, even an entry this service has for the
    // router.
    if (elsewhere) return {"elsewhere", "simulated on " + *elsewhere, std::nullopt, Tone::plain};
    const RouterStatus* said = nullptr;
    // `said` stays null both without a service and without an entry, so the functions below also
    // take `service`, as a bool, to tell the two apart. It points into the service's map and is
    // used only during this call.
    if (service)
        if (const auto found = service->routers.find(entry.id); found != service->routers.end()) said = &found->second;
    switch (entry.kind) {
    case RouterKind::ssh: return real_state(said, service);
    case RouterKind::replay: return replayed_state(said, service);
    case RouterKind::simulated: break;
    }
    return simulated_state(said, service);
}

}  // namespace lab

/*
 * Answers requests out of a recording held in memory and counts those it cannot match. Apart from
 * the shell, which is refused, requests end in replay(): under the mutex it has load() read the
 * file if the router's entry changed, finds the answers for the request's key and moves their
 * position on. The names passed to it here must equal those recorded_request() builds, or the
 * lookup finds nothing.
 */
#include "replay_router.hpp"

#include "files.hpp"

namespace lab {
namespace {

// The most requests a router tells its misses apart by; the others it counts together.
constexpr std::size_t kMostMisses = 1000;
constexpr char kOtherMisses[] = "(other requests)";

// What a request is looked up by: its name and its text, exactly; a
// password's change by its name alone, for its value is never recorded.
std::string key_of(const Recorded& request) {
    // The zero byte and the letter after it keep the cases apart: no text ends in n, an empty text
    // in t, and the text ls gives t, then ls.
    std::string key = request.request;
    if (request.secret) return key + '\0' + 's';
    if (request.text) return key + '\0' + 't' + *request.text;
    return key + '\0' + 'n';
}

Recorded named(const char* request, std::optional<std::string> text = std::nullopt) {
    Recorded named;
    named.request = request;
    named.text = std::move(text);
    return named;
}

}  // namespace

bool ReplayRouter::load(const Call& call, std::string& error) {
    const Replay& wanted = call.entry.replay;
    // A changed entry reads the recording afresh, which also puts each position back to the first
    // answer.
    if (!file_.empty() && file_ == wanted.file && how_ == wanted) return true;
    auto recording = read_recording(wanted.file);
    // Returns before anything is cleared: file_ and how_ stay as they were, so the next request
    // tries again.
    if (!recording) return error = "router " + std::to_string(id_) + " cannot replay: " + recording.why(), false;
    answers_.clear();
    misses_.clear();
    // A recorded miss holds a replay's own refusal, not a router's answer, so it is not played
    // back.
    for (const Recorded& request : recording->requests)
        if (!request.missed)
            answers_[key_of(request)].replies.push_back({.result = request.result, .text = request.answer});
    file_ = wanted.file;
    how_ = wanted;
    write_misses();  // none yet, whatever an earlier router of this id met
    return true;
}

Reply ReplayRouter::replay(const Call& call, const Recorded& request) {
    std::lock_guard guard(mutex_);
    std::string error;
    if (!load(call, error)) return unanswered(error);
    const auto found = answers_.find(key_of(request));
    if (found == answers_.end()) {
        const std::string shown = request_shown(request);
        // With 1000 texts held, a new one adds to the shared entry, so the map stops at 1001; a
        // text already held still counts under its own.
        ++misses_[misses_.size() < kMostMisses || misses_.contains(shown) ? shown : kOtherMisses];
        write_misses();
        const std::string why = "router " + std::to_string(id_) + " has no recorded answer for: " + shown;
        Reply miss = how_.miss_fails ? unanswered(why) : refused(why);
        miss.missed = true;
        return miss;
    }
    Answers& answers = found->second;
    // With three answers the positions go 0, 1, 2, then stay at 2, or return to 0 when cycling.
    // The list is never empty: load() makes it with its first answer.
    const std::size_t at = answers.next;
    if (at + 1 < answers.replies.size())
        ++answers.next;
    else if (how_.cycle)
        answers.next = 0;
    ++answered_;
    return answers.replies[at];
}

// Rewritten whole at each miss (there are few): zvlab replay show reads it
// while requests come.
void ReplayRouter::write_misses() {
    std::string text;
    for (const auto& [request, count] : misses_) text += std::to_string(count) + " " + request + "\n";
    (void)replace_file(lab_.replay_misses(id_), text);
}

Reply ReplayRouter::run(const Call& call, const std::string& command) {
    return replay(call, named("remote_process", command));
}

Reply ReplayRouter::shell(const Call&, const std::string&, std::span<const int>) {
    return refused("router " + std::to_string(id_) + " is replayed from a recording: it has no shell");
}

Reply ReplayRouter::reconnect(const Call& call) { return replay(call, named("remote_reconnect")); }

Reply ReplayRouter::disconnect(const Call& call) { return replay(call, named("remote_close_conn")); }

Reply ReplayRouter::start(const Call& call) { return replay(call, named("zvlab start")); }

Reply ReplayRouter::stop(const Call& call) { return replay(call, named("zvlab stop")); }

Reply ReplayRouter::reboot(const Call& call, long seconds) {
    // The seconds become text as in recorded_request(), so 30 looks up "30".
    return replay(call, named("zvlab reboot", std::to_string(seconds)));
}

Reply ReplayRouter::accept_key(const Call& call) { return replay(call, named("zvlab accept-key")); }

RouterStatus ReplayRouter::state() {
    std::lock_guard guard(mutex_);
    long missed = 0;
    for (const auto& [request, count] : misses_) missed += count;
    return {.kind = RouterKind::replay, .state = "replay", .file = file_, .answered = answered_, .missed = missed};
}

}  // namespace lab

/*
 * Turns polling of the lab into event streams for the dashboard's pages. A single watcher thread
 * reads the request log and the lab outside `mutex_`, then takes it to compare the result with the
 * last one and queue events for the subscribers. Each `Subscriber` has its own lock and queue,
 * which the stream's worker drains through `next`, so a slow browser does not hold up the watcher.
 * Router pages are read only while a subscriber watches them. A new subscriber is first given the
 * last known state, then the changes.
 */
#include "events.hpp"

#include <utility>

namespace dashboard {
namespace {

// How often the lab is read: a change shows on the page within it.
constexpr auto kTick = std::chrono::milliseconds(250);
// Requests kept, for the log's page and the last minute's counts.
constexpr std::size_t kKept = 20000;
// Ticks between two reads of a router's page shown: what only the router
// knows (its status categories) shows within about a second.
constexpr int kRouterTicks = 4;
// Events a page may fall behind by before it is dropped (it reconnects).
constexpr std::size_t kMostQueued = 5000;

// Compact output escapes line breaks inside strings, so the text fits the single `data:` line
// `event` gives it. Invalid UTF-8 is replaced instead of throwing, which would end the watcher
// thread.
std::string dumped(const Json& data) { return data.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string event(const char* name, const std::string& data) {
    return std::string("event: ") + name + "\ndata: " + data + "\n\n";
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Returns everything queued as one string, or an empty one when `wait` runs out, which the stream
// answers with a keep-alive comment. Once `gone` is set the stream ends and drops the returned
// text.
std::string Subscriber::next(std::chrono::milliseconds wait, bool& gone) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, wait, [this] { return !queue_.empty() || gone_; });
    gone = gone_;
    std::string out;
    for (; !queue_.empty(); queue_.pop_front()) out += queue_.front();
    return out;
}

void Subscriber::push(const std::string& event) {
    std::lock_guard lock(mutex_);
    // With 5000 events waiting, the new one is not queued: a page that missed one must reconnect
    // to get the whole state again.
    if (queue_.size() >= kMostQueued)
        gone_ = true;
    else
        queue_.push_back(event);
    ready_.notify_one();
}

Json request_json(const LoggedRequest& request) {
    return {{"time", request.time},     {"router", request.router}, {"request", request.request},
            {"detail", request.detail}, {"result", request.result}, {"reason", request.reason},
            {"ms", request.ms}};
}

Events::Events(std::string request_log) : feed_(std::move(request_log)), recent_(kKept) {
    // The first look runs before the thread exists, so `overview_` is filled for the first
    // subscriber and `look` never runs twice at once.
    look();
    watcher_ = std::thread([this] { watch(); });
}

Events::~Events() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        wake_.notify_all();
    }
    // Joined with the lock released, since the watcher must take it again to see `stopping_`.
    watcher_.join();
}

std::shared_ptr<Subscriber> Events::subscribe() {
    auto subscriber = std::make_shared<Subscriber>();
    std::lock_guard lock(mutex_);
    // Pushed and inserted under one lock, so no change of the overview can fall between the two.
    subscriber->push(event("lab", overview_));
    subscribers_.insert(subscriber);
    return subscriber;
}

void Events::unsubscribe(const std::shared_ptr<Subscriber>& subscriber) {
    std::lock_guard lock(mutex_);
    subscribers_.erase(subscriber);
}

std::shared_ptr<Subscriber> Events::subscribe_router(int router) {
    auto subscriber = std::make_shared<Subscriber>();
    std::lock_guard lock(mutex_);
    // Creates the entry if there is none, which is what makes the watcher read this router.
    // Version 0 means no page has been read yet.
    Watched& watched = watched_[router];
    if (watched.version > 0) {
        subscriber->push(watched.event);
    } else {
        soon_ = true;
        wake_.notify_all();
    }
    watched.subscribers.insert(subscriber);
    return subscriber;
}

void Events::unsubscribe_router(int router, const std::shared_ptr<Subscriber>& subscriber) {
    std::lock_guard lock(mutex_);
    const auto found = watched_.find(router);
    if (found == watched_.end()) return;
    found->second.subscribers.erase(subscriber);
    // Without the entry the router is no longer read.
    if (found->second.subscribers.empty()) watched_.erase(found);
}

std::string Events::overview() const {
    std::lock_guard lock(mutex_);
    return overview_;
}

Json Events::recent(int router, const std::string& request, std::size_t most) const {
    std::lock_guard lock(mutex_);
    std::vector<const LoggedRequest*> found;
    const auto& all = recent_.all();
    // Walks back from the newest so that `most` keeps the latest matches. Router 0 and an empty
    // `request` match everything. The pointers hold only under the lock.
    for (auto it = all.rbegin(); it != all.rend() && found.size() < most; ++it)
        if ((router == 0 || it->router == router) && it->request.find(request) != std::string::npos)
            found.push_back(&*it);
    Json oldest_first = Json::array();
    for (auto it = found.rbegin(); it != found.rend(); ++it) oldest_first.push_back(request_json(**it));
    return oldest_first;
}

void Events::look_now() {
    std::lock_guard lock(mutex_);
    soon_ = true;
    wake_.notify_all();
}

void Events::watch() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        wake_.wait_for(lock, kTick, [this] { return stopping_ || soon_; });
        // Cleared before the look, so a request made during it causes another round.
        const bool now = std::exchange(soon_, false);
        if (stopping_) break;
        lock.unlock();
        look();
        look_at_routers(now);
        lock.lock();
    }
}

// The lab is read outside the lock; what changed is told under it.
void Events::look() {
    std::vector<LoggedRequest> arrived = feed_.poll();
    std::map<int, int> counts;
    {
        std::lock_guard lock(mutex_);
        for (const LoggedRequest& request : arrived) recent_.add(request);
        counts = recent_.last_minute(now_ms());
    }
    std::string failed;
    if (!store_) {
        auto opened = lab::Store::open();
        if (opened)
            store_ = std::move(*opened);
        else
            failed = opened.why();
    }
    Json page = store_ ? dashboard::overview(*store_, counts) : Json{{"error", failed}};
    if (page.contains("error")) store_.reset();  // opened afresh next time
    // Compared before the version is added, as a new number would make every text differ.
    const std::string text = dumped(page);
    std::lock_guard lock(mutex_);
    for (const LoggedRequest& request : arrived) publish(event("request", dumped(request_json(request))));
    if (text != overview_page_) {
        overview_page_ = text;
        page["version"] = ++overview_version_;
        overview_ = dumped(page);
        publish(event("lab", overview_));
        ticks_ = kRouterTicks;  // a change of the lab may be one of a page shown
    }
}

// Each router's page a page shows, read outside the lock: at once when
// asked (an action, a new page), else every few ticks.
void Events::look_at_routers(bool now) {
    std::vector<int> routers;
    {
        std::lock_guard lock(mutex_);
        // Ticks 1 to 3 return and the fourth reads, about once a second at 250 ms each.
        if (!now && ++ticks_ < kRouterTicks) return;
        ticks_ = 0;
        for (const auto& [router, watched] : watched_) routers.push_back(router);
    }
    for (const int router : routers) {
        const std::string page = dumped(router_page(router));
        std::lock_guard lock(mutex_);
        // Looked up again, as the last subscriber may have left during the read.
        const auto found = watched_.find(router);
        if (found == watched_.end() || found->second.page == page) continue;
        Watched& watched = found->second;
        watched.page = page;
        watched.event = event("router", "{\"version\":" + std::to_string(watched.version = ++router_version_) +
                                            ",\"page\":" + page + "}");
        for (const auto& subscriber : watched.subscribers) subscriber->push(watched.event);
    }
}

// The caller holds `mutex_`.
void Events::publish(const std::string& event) {
    for (const auto& subscriber : subscribers_) subscriber->push(event);
}

}  // namespace dashboard

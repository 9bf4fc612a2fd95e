// What the dashboard's pages hear as it happens, as server-sent events: a
// watcher reads the lab a few times a second and tells every page the
// lab's overview when it changed ("lab"), and each request the log gains
// ("request"); and the page of each router a page shows, read about once a
// second, when it changed ("router"). Each overview and router page carries
// its version, one more at each change, which is how a page tells a change
// from what it has.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "lab_view.hpp"
#include "request_feed.hpp"

namespace dashboard {

// One page's events, waiting to be sent.
class Subscriber {
public:
    // The next events to send, waiting at most `wait`; empty when none
    // came. `gone`: the page fell too far behind and is dropped.
    std::string next(std::chrono::milliseconds wait, bool& gone);
    void push(const std::string& event);

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::string> queue_;
    bool gone_ = false;
};

class Events {
public:
    explicit Events(std::string request_log);
    ~Events();
    Events(const Events&) = delete;
    Events& operator=(const Events&) = delete;

    // A new page's events, the lab's overview first.
    std::shared_ptr<Subscriber> subscribe();
    void unsubscribe(const std::shared_ptr<Subscriber>& subscriber);
    // The events of one router's page, its page first (soon, when no page
    // showed it yet).
    std::shared_ptr<Subscriber> subscribe_router(int router);
    void unsubscribe_router(int router, const std::shared_ptr<Subscriber>& subscriber);
    // The overview as the last "lab" event told it.
    std::string overview() const;
    // The last requests, newest last, of one router (0: every one) and
    // whose name holds `request`.
    Json recent(int router, const std::string& request, std::size_t most) const;
    // Has the watcher look again at once, after a change the page asked for.
    void look_now();

private:
    void watch();
    void look();
    void publish(const std::string& event);
    void look_at_routers(bool now);

    // A router's page while pages show it.
    struct Watched {
        std::set<std::shared_ptr<Subscriber>> subscribers;
        std::string page;   // as last read
        std::string event;  // the page with its version, as sent
        std::uint64_t version = 0;
    };

    RequestFeed feed_;
    RecentRequests recent_;
    std::unique_ptr<lab::Store> store_;  // the watcher's own
    std::string overview_;               // with its version, as sent
    std::string overview_page_;          // as last read
    std::uint64_t overview_version_ = 0;
    std::map<int, Watched> watched_;
    // The last version of any router's page: one a page has is never
    // given again, though the router goes unwatched and is watched anew.
    std::uint64_t router_version_ = 0;
    int ticks_ = 0;  // since the routers' pages were read
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false, soon_ = false;
    std::set<std::shared_ptr<Subscriber>> subscribers_;
    std::thread watcher_;
};

// A request as the pages get it.
Json request_json(const LoggedRequest& request);

}  // namespace dashboard

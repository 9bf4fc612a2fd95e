// A few connections to the store for the service's requests. The pool's
// lock guards its list alone; connecting and every call to the store
// happen outside it.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "settings.hpp"
#include "store.hpp"

namespace lab {

struct StorePool::State {
    std::mutex mutex;
    std::condition_variable returned;
    std::vector<std::unique_ptr<Store>> idle;  // the last given back first: its connection is the warmest
    std::size_t leased[2] = {};                // for each Use
    // How many leases of each Use have ended: the store's progress for that
    // use, so that lookups ending do not keep changes waiting past the deadline.
    unsigned long given_back[2] = {};
    std::size_t size;  // leases of each Use
    std::string name;  // the store, for messages
};

StorePool::StorePool(std::size_t size) : state_(std::make_unique<State>()) {
    state_->size = std::max<std::size_t>(1, size);
}

StorePool::~StorePool() = default;

Result<std::unique_ptr<StorePool>> StorePool::open(std::size_t size) {
    auto first = Store::open();
    if (!first) return Failure{first.why()};
    if (const Status whole = (*first)->check(); !whole) return Failure{whole.why()};
    std::unique_ptr<StorePool> pool(new StorePool(size));
    pool->state_->name = (*first)->name();
    pool->state_->idle.push_back(std::move(*first));
    return pool;
}

// The wait ends in a failure only once no lease at all has ended for the
// store's deadline: callers queued behind a slow disk are served while the
// store keeps answering, and a stuck store still fails them in time.
Result<StorePool::Lease> StorePool::acquire(Use use) {
    State& state = *state_;
    std::size_t& leased = state.leased[static_cast<int>(use)];
    std::unique_lock lock(state.mutex);
    const long seconds = LabSettings::current()[Key::store_connect_timeout];
    const auto limit = std::chrono::seconds(seconds);
    auto deadline = std::chrono::steady_clock::now() + limit;
    unsigned long& returned = state.given_back[static_cast<int>(use)];
    for (unsigned long seen = returned; leased >= state.size;) {
        const bool timed_out = state.returned.wait_until(lock, deadline) == std::cv_status::timeout;
        if (returned != seen) {
            seen = returned;
            deadline = std::chrono::steady_clock::now() + limit;
        } else if (timed_out && leased >= state.size) {
            return Failure{"cannot use the lab store " + state.name + ": all " + std::to_string(state.size) +
                           " of its connections stayed busy for " + std::to_string(seconds) + " s"};
        }
    }
    ++leased;
    if (!state.idle.empty()) {
        std::unique_ptr<Store> store = std::move(state.idle.back());
        state.idle.pop_back();
        return Lease(this, std::move(store), use);
    }
    lock.unlock();
    auto made = Store::open();
    if (made) return Lease(this, std::move(*made), use);
    lock.lock();
    --leased;
    state.returned.notify_all();  // a place for another caller to try
    return Failure{made.why()};
}

void StorePool::give_back(std::unique_ptr<Store> store, std::optional<Use> use) {
    {
        std::lock_guard guard(state_->mutex);
        state_->idle.push_back(std::move(store));
        if (use) --state_->leased[static_cast<int>(*use)], ++state_->given_back[static_cast<int>(*use)];
    }
    state_->returned.notify_all();  // callers of either use wait alike
}

void StorePool::checkpoint() {
    std::unique_ptr<Store> store;
    {
        std::lock_guard guard(state_->mutex);
        if (state_->idle.empty()) return;
        store = std::move(state_->idle.back());
        state_->idle.pop_back();
    }
    store->checkpoint();
    give_back(std::move(store), std::nullopt);
}

StorePool::Lease::Lease(Lease&& other) noexcept
    : pool_(other.pool_), store_(std::move(other.store_)), use_(other.use_) {
    other.pool_ = nullptr;
}

StorePool::Lease::~Lease() {
    if (pool_ && store_) pool_->give_back(std::move(store_), use_);
}

}  // namespace lab

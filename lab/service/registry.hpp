// The routers the service holds, by id: each made on first use and shared
// by the requests that use it, so that one removed while a request runs
// lives until that request is done.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "kinds.hpp"
#include "router.hpp"

namespace lab {

class Registry {
public:
    // The routers of the lab at `lab`.
    explicit Registry(const LabLayout& lab) : lab_(lab) {}

    // The router, of the kind its entry names now. One held of another kind
    // (the router was added again as another) is forgotten first.
    std::shared_ptr<Router> get(int id, RouterKind kind) {
        std::shared_ptr<Router> replaced, router;
        {
            std::lock_guard guard(mutex_);
            auto& held = routers_[id];
            if (held && held->kind() != kind) replaced = std::move(held);
            if (!held) held = make_router(id, kind, lab_);
            router = held;
        }
        if (replaced) replaced->forget();  // outside the lock: it waits for its processes
        return router;
    }
    // The router, if the service holds it now.
    std::shared_ptr<Router> find(int id) {
        std::lock_guard guard(mutex_);
        const auto found = routers_.find(id);
        return found == routers_.end() ? nullptr : found->second;
    }
    // The router, which the service holds no more.
    std::shared_ptr<Router> take(int id) {
        std::lock_guard guard(mutex_);
        const auto found = routers_.find(id);
        if (found == routers_.end()) return nullptr;
        auto router = found->second;
        routers_.erase(found);
        return router;
    }
    std::map<int, std::shared_ptr<Router>> all() {
        std::lock_guard guard(mutex_);
        return routers_;
    }

private:
    const LabLayout& lab_;
    std::mutex mutex_;
    std::map<int, std::shared_ptr<Router>> routers_;
};

}  // namespace lab

// The kinds of router the lab reaches, each behind the one Router
// interface: the one place that names every kind.
#pragma once

#include <memory>

#include "layout.hpp"
#include "network.hpp"
#include "router.hpp"

namespace lab {

// A new router of that kind, of the lab at `lab`; a simulated one's
// interfaces are made in `network` while it runs, if there is one.
std::shared_ptr<Router> make_router(int id, RouterKind kind, const LabLayout& lab, net::Network* network = nullptr);

// Whether routers of the kind answer from a recording (Router::replay).
inline bool answers_from_recording(RouterKind kind) { return kind == RouterKind::replay; }

}  // namespace lab

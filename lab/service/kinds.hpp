// The kinds of router the lab reaches, each behind the one Router
// interface: the one place that names every kind.
#pragma once

#include <memory>

#include "layout.hpp"
#include "router.hpp"

namespace lab {

// A new router of that kind, of the lab at `lab`.
std::shared_ptr<Router> make_router(int id, RouterKind kind, const LabLayout& lab);

}  // namespace lab

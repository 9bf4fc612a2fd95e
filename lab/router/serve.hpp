// The router's init at work: the requests the service hands it, each
// answered to its caller straight from here.
#pragma once

#include "setup.hpp"

namespace lab::router {

// Runs what the service sends on `channel` until it closes it, and reaps
// every process of the router. `oom`: the init's own oom_score_adj, open
// for writing (see spawn_shell in serve.cpp).
[[noreturn]] void serve(const Options& options, int channel, int oom);

}  // namespace lab::router

#include "kinds.hpp"

#include "replay_router.hpp"
#include "simulated_router.hpp"
#include "ssh_router.hpp"

namespace lab {

std::shared_ptr<Router> make_router(int id, RouterKind kind, const LabLayout& lab, net::Network* network) {
    switch (kind) {
    case RouterKind::simulated: return std::make_shared<SimulatedRouter>(id, lab, network);
    case RouterKind::ssh: return std::make_shared<SshRouter>(id);
    case RouterKind::replay: return std::make_shared<ReplayRouter>(id, lab);
    }
    return nullptr;
}

}  // namespace lab

/*
 * Maps a router kind to a new shared object, or to null for a value that matches no case.
 */
#include "kinds.hpp"

#include "simulated_router.hpp"
#include "ssh_router.hpp"

namespace lab {

std::shared_ptr<Router> make_router(int id, RouterKind kind, const LabLayout& lab) {
    switch (kind) {
    case RouterKind::simulated: return std::make_shared<SimulatedRouter>(id, lab);
    case RouterKind::ssh: return std::make_shared<SshRouter>(id);
    }
    return nullptr;
}

}  // namespace lab

// The user namespace an ordinary user's lab makes for itself: its root is
// the lab owner, the one id an ordinary user may map.
#pragma once

#include "status.hpp"

namespace lab {

// Moves this process into a new user namespace whose root (0) is, outside,
// this process's own user and group, with setgroups denied.
Status own_user_namespace();

}  // namespace lab

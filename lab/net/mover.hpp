// The frame mover of an impaired link (zvnet move).
#pragma once

namespace lab::net {

// What an impaired link does to each frame, alike in each direction.
struct Impairment {
    int delay_ms = 0, jitter_ms = 0;
    int loss_ppm = 0;  // frames lost per million
};

// Carries frames between the interfaces `a` and `b` of this namespace as
// `impairment` says, until standard input closes; says "ok" (or why not)
// on `ready` once both ends are open.
int move_frames(const char* a, const char* b, const Impairment& impairment, int ready);

}  // namespace lab::net

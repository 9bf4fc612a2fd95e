// The standard descriptors, and making sure a tool's output was written.
#pragma once

namespace zv {

// Opens /dev/null, for reading only, on each of descriptors 0, 1 and 2
// that the caller left closed, before the tool or a library opens
// anything: nothing opened later can then take a standard descriptor's
// place, while a write to a descriptor left closed still fails as it would.
void hold_standard_fds();

// Flushes and closes standard output. Returns `status` when all of it was
// written; otherwise says "<tool>: write error: <reason>" on standard error
// and returns `lost_status`.
int finish_output(const char* tool, int status, int lost_status);

}  // namespace zv

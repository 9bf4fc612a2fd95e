// Test double of the lab utility library: the call is recorded, nothing is closed.
#include "double.hpp"
#include "utils.h"

ZV_DOUBLE_API int close_all_fds(int keep) {
    zvdouble::record_call("close_all_fds " + std::to_string(keep));
    return zvdouble::script().fds_result;
}

/* Stand-in for the lab's utility library. */
#define _GNU_SOURCE
#include <unistd.h>

#include "utils.h"

/* Descriptors 0 to 2 stay open too: keep 7 closes 3 to 6, then 8 and up. */
__attribute__((visibility("default"))) int close_all_fds(int keep) {
    if (keep <= 2) return close_range(3, ~0U, 0);
    if (keep > 3 && close_range(3, (unsigned)keep - 1, 0) != 0) return -1;
    return close_range((unsigned)keep + 1, ~0U, 0);
}

/* The lab's utility library. */
#ifndef ZV_UTILS_H
#define ZV_UTILS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Closes every open descriptor above 2 except keep. */
int close_all_fds(int keep);

#ifdef __cplusplus
}
#endif

#endif

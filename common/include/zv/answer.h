/* The sizes of the answer buffers callers hand to pipe_request, which is
 * given no size: the service fits every answer into them, terminator
 * included. Plain C, for the tools and the libraries alike. */
#ifndef ZV_ANSWER_H
#define ZV_ANSWER_H

/* Command output, and every answer not named below. */
#define ZV_ANSWER_SIZE 8192

/* One stored access setting as the upload tools and zv_routerready ask for
 * it: the address, the user, the password or the protocol. */
#define ZV_SETTING_SIZE 30

#endif

/* What every party of the lab knows of the router-connection requests:
   their names, as the request log writes them, and how much of an answer
   each caller's buffer takes. Plain C: the client libraries, the service
   and the tests' doubles all read it. */
#ifndef ZV_LAB_REQUESTS_H
#define ZV_LAB_REQUESTS_H

#include <stddef.h>

#include "cspipe.h"
#include "zv/answer.h"

/* The request's name, or "unknown". */
static inline const char* zv_request_name(int request) {
    static const char* const names[] = {
        "remote_process",     "remote_change_address",  "remote_change_port",  "remote_change_user",
        "remote_change_pass", "remote_change_protocol", "remote_default_conf", "remote_reconnect",
        "remote_close_conn",  "remote_status_address",  "remote_status_port",  "remote_status_user",
        "remote_status_pass", "remote_status_protocol", "remote_response_ok",  "remote_response_error"};
    return request >= 0 && request < (int)(sizeof names / sizeof names[0]) ? names[request] : "unknown";
}

/* A lab command's name, as zvlab calls it, or "unknown". */
static inline const char* zv_lab_command_name(int command) {
    static const char* const names[] = {"unknown",   "status",   "shutdown", "start",    "stop",       "reboot",
                                        "forget",    "accept-key", "web start", "web stop", "run", "network",
                                        "status read", "record start", "record stop"};
    return command > 0 && command < (int)(sizeof names / sizeof names[0]) ? names[command] : names[0];
}

/* The most an answer to the request may hold, its terminator aside:
   callers size their buffers for the address, user, password and
   protocol at ZV_SETTING_SIZE, for everything else at ZV_ANSWER_SIZE. */
static inline size_t zv_answer_limit(int request) {
    switch (request) {
    case remote_status_address:
    case remote_status_user:
    case remote_status_pass:
    case remote_status_protocol: return ZV_SETTING_SIZE - 1;
    default: return ZV_ANSWER_SIZE - 1;
    }
}

#endif

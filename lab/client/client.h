/* Calls to the lab service, shared by the stand-in libraries. */
#ifndef ZV_LAB_CLIENT_H
#define ZV_LAB_CLIENT_H

#include <stdint.h>

#include "wire.h"

#ifdef __cplusplus
extern "C" {
#endif

struct zv_reply {
    int32_t result;
    uint32_t count;
    uint32_t length;
    char payload[ZV_WIRE_MAX_PAYLOAD + 1]; /* terminated after length bytes */
};

/* Makes one request of the lab service of $ZV_LAB_DIR, starting the
   service when none runs. 0 when the service answered, with its reply (a
   refusal, the client's own of a text too long to send included, has the
   result ZV_WIRE_REFUSED and says why); -1 when it did not, with the
   reason as text in reply->payload. */
int zv_call(uint32_t op, int32_t router, int32_t code, int32_t key, const char* text, struct zv_reply* reply);
/* The same, but only of a service that runs: none is started. */
int zv_call_running(uint32_t op, int32_t router, int32_t code, int32_t key, const char* text, struct zv_reply* reply);

/* The same for a lookup (a setting, a record, a product), answered from
   the lab's records snapshot when it is current, as the service would
   answer it; any other request goes to the service. */
int zv_lookup(uint32_t op, int32_t router, int32_t code, int32_t key, const char* text, struct zv_reply* reply);

/* An interactive shell on a simulated router, on the terminal given (the
   router's own pseudo-terminal, never the caller's); 0 with the shell's
   exit status as result, or -1 with the reason. */
int zv_shell(int32_t router, const char* term, int terminal, struct zv_reply* reply);

#ifdef __cplusplus
}
#endif

#endif

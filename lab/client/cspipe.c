/* Stand-in for the router-connection service's client: every request goes
   to the lab service. */
#include <string.h>

#include "client.h"
#include "cspipe.h"
#include "zv/answer.h"

/* The most an answer to this request may hold: callers size their buffers
   for the address, user, password and protocol at 30 bytes, for
   everything else at 8192. */
static size_t answer_limit(client_request request) {
    switch (request) {
    case remote_status_address:
    case remote_status_user:
    case remote_status_pass:
    case remote_status_protocol: return ZV_SETTING_SIZE - 1;
    default: return ZV_ANSWER_SIZE - 1;
    }
}

__attribute__((visibility("default"))) int pipe_request(int router, client_request request, const char* parameter,
                                                        char* answer) {
    struct zv_reply reply;
    zv_call(zv_op_pipe, router, (int32_t)request, 0, parameter, &reply);
    const size_t limit = answer_limit(request);
    const size_t size = reply.length < limit ? reply.length : limit;
    memcpy(answer, reply.payload, size);
    answer[size] = '\0';
    return reply.result;
}

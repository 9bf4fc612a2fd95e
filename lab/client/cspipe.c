/* Stand-in for the router-connection service's client: every request goes
   to the lab service, but the settings' lookups that the lab's records
   snapshot answers. */
#include <string.h>

#include "client.h"
#include "cspipe.h"
#include "requests.h"

__attribute__((visibility("default"))) int pipe_request(int router, client_request request, const char* parameter,
                                                        char* answer) {
    struct zv_reply reply;
    zv_lookup(zv_op_pipe, router, (int32_t)request, 0, parameter, &reply);
    const size_t limit = zv_answer_limit(request);
    const size_t size = reply.length < limit ? reply.length : limit;
    memcpy(answer, reply.payload, size);
    answer[size] = '\0';
    return reply.result;
}

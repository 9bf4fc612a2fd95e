/* Stand-in for the lab database's client: inventory records from the lab's
   records snapshot, or the lab service when that is not current. */
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "client.h"
#include "codec.h"
#include "database.h"

#define ZV_EXPORT __attribute__((visibility("default")))

/* A record as the service sends it, in one allocation that holds the entry
   pointers and their texts, so that database_result_free is one free(). */
static char** to_record(const struct zv_reply* reply) {
    const size_t count = reply->count;
    char** pointers = malloc(count * sizeof(char*) + reply->length + count);
    if (!pointers) return NULL;
    char* text = (char*)(pointers + count);
    const char* at = reply->payload;
    const char* end = reply->payload + reply->length;
    for (size_t i = 0; i < count; ++i) {
        const char* bytes;
        uint32_t length;
        if (!zv_record_next(&at, end, &bytes, &length)) return free(pointers), NULL;
        if (!bytes) {
            pointers[i] = NULL;
            continue;
        }
        pointers[i] = memcpy(text, bytes, length);
        text[length] = '\0';
        text += length + 1;
    }
    return pointers;
}

/* Null for no record, a router the lab lacks and no answer (a store that
   cannot be read included) alike: the library's callers know only null,
   and the library writes nothing of its own; the request log says why. */
static char** select_record(uint32_t op, int router, int key) {
    struct zv_reply reply;
    if (zv_lookup(op, router, 0, key, NULL, &reply) != 0 || reply.result != 0) return NULL;
    return to_record(&reply);
}

ZV_EXPORT char** database_sel_sim(int router, int position) { return select_record(zv_op_sim, router, position); }

ZV_EXPORT char** database_sel_interface(int router, int type) { return select_record(zv_op_interface, router, type); }

ZV_EXPORT void database_result_free(char** record) { free(record); }

ZV_EXPORT char* database_sel_product(int router) {
    struct zv_reply reply;
    if (zv_lookup(zv_op_product, router, 0, 0, NULL, &reply) != 0 || reply.result != 0) return NULL;
    return strdup(reply.payload);
}

// Stand-in for the lab database's client: inventory records from the lab store.
#include <cstdlib>
#include <cstring>

#include "database.h"
#include "store.hpp"

namespace {

// One allocation holds the entry pointers and their texts, so that
// database_result_free releases a record with a single free().
char** to_record(const std::optional<lab::Record>& record) {
    // Callers get null alike for a record that isn't there, a store that won't open and a failed
    // allocation.
    if (!record) return nullptr;
    // The pointers come first and the texts follow, each with its ending zero. With 8-byte
    // pointers, {"ab", nothing, "c"} takes 24 + 3 + 2 = 29 bytes. No null pointer ends the array,
    // so the caller has to know how many entries a record has.
    std::size_t bytes = record->size() * sizeof(char*);
    for (const lab::Entry& entry : *record)
        if (entry) bytes += entry->size() + 1;
    auto** pointers = static_cast<char**>(std::malloc(bytes));
    if (!pointers) return nullptr;
    char* text = reinterpret_cast<char*>(pointers + record->size());
    for (std::size_t i = 0; i < record->size(); ++i) {
        const lab::Entry& entry = (*record)[i];
        // A missing entry is a null pointer and takes no text; an empty one points at its zero
        // byte.
        pointers[i] = entry ? text : nullptr;
        if (entry) text = static_cast<char*>(std::memcpy(text, entry->c_str(), entry->size() + 1)) + entry->size() + 1;
    }
    return pointers;
}

}  // namespace

#define ZV_EXPORT extern "C" __attribute__((visibility("default")))

ZV_EXPORT char** database_sel_sim(int router, int position) {
    std::string error;
    auto store = lab::Store::open(error);
    return store ? to_record(store->sim(router, position)) : nullptr;
}

ZV_EXPORT char** database_sel_interface(int router, int type) {
    std::string error;
    auto store = lab::Store::open(error);
    return store ? to_record(store->interface(router, type)) : nullptr;
}

ZV_EXPORT void database_result_free(char** record) { std::free(record); }

// Unlike a record, this is one plain string in a block of its own from strdup, which the caller
// has to free.
ZV_EXPORT char* database_sel_product(int router) {
    std::string error;
    auto store = lab::Store::open(error);
    const auto product = store ? store->product(router) : std::nullopt;
    return product ? strdup(product->c_str()) : nullptr;
}

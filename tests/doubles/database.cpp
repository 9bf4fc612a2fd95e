// Test double of the lab database client: scripted records, every call recorded.
#include <cstdlib>
#include <cstring>
#include <map>

#include "database.h"
#include "double.hpp"

namespace {

// Which call handed out each live record, for the record of its release.
std::map<char**, std::string>& handed_out() {
    // A function's own static, so the map is built on first use and lasts for every later call in
    // the process.
    static std::map<char**, std::string> records;
    return records;
}

// Looks up the script by exact kind, router and key. An unscripted combination gives null, but the
// call is recorded either way.
char** select(const char* kind, int router, int key, std::size_t entries) {
    const std::string call = std::string(kind) + " " + std::to_string(router) + " " + std::to_string(key);
    zvdouble::record_call(std::string("database_sel_") + call);
    const auto& records = zvdouble::script().records;
    const auto found = records.find({kind, router, key});
    if (found == records.end()) return nullptr;
    // Never fewer entries than the tools may read; those not scripted are null.
    const std::vector<zvtest::Word>& words = found->second;
    // calloc zeroes the array, so a sim record scripted with two words has texts in entries 0 and
    // 1 and null in 2 to 5.
    auto** record = static_cast<char**>(std::calloc(std::max(entries, words.size()), sizeof(char*)));
    for (std::size_t i = 0; i < words.size(); ++i)
        if (words[i]) record[i] = strdup(words[i]->c_str());
    // Keyed by the array's address, which is all the release gets back.
    handed_out()[record] = call;
    return record;
}

}  // namespace

ZV_DOUBLE_API char** database_sel_sim(int router, int position) { return select("sim", router, position, 6); }

ZV_DOUBLE_API char** database_sel_interface(int router, int type) { return select("interface", router, type, 4); }

ZV_DOUBLE_API void database_result_free(char** record) {
    const auto found = handed_out().find(record);
    // A pointer not handed out here, or already released, is recorded as unknown and left alone,
    // so a double release shows in the calls.
    if (found == handed_out().end()) {
        zvdouble::record_call("database_result_free unknown");
        return;
    }
    zvdouble::record_call("database_result_free " + found->second);
    // The entry count comes from the kind that opens the stored call: "sim 3 1" gives 6,
    // "interface 3 1" gives 4.
    const std::size_t entries = found->second.rfind("sim", 0) == 0 ? 6 : 4;
    for (std::size_t i = 0; i < entries; ++i) std::free(record[i]);
    std::free(record);
    // Erased last, since found->second is read above.
    handed_out().erase(found);
}

ZV_DOUBLE_API char* database_sel_product(int router) {
    zvdouble::record_call("database_sel_product " + std::to_string(router));
    const auto& products = zvdouble::script().products;
    const auto found = products.find(router);
    return found == products.end() ? nullptr : strdup(found->second.c_str());
}

// Records handed out by the lab database library.
#pragma once

#include <cstdio>
#include <memory>

#include "database.h"

namespace zv {

struct RecordRelease {
    void operator()(char** record) const { database_result_free(record); }
};

// Releases the record with the library's own call however the tool ends.
using Record = std::unique_ptr<char*, RecordRelease>;

// Prints one entry of a record as it stands, without a line end. Returns
// the lookup tools' status: 0 printed, 2 no record or a null entry.
inline int print_entry(const Record& record, int entry) {
    if (!record || !record.get()[entry]) return 2;
    std::printf("%s", record.get()[entry]);
    return 0;
}

}  // namespace zv

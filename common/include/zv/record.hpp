// Ownership of a record handed out by the lab database library.
#pragma once

#include <memory>

#include "database.h"

namespace zv {

struct RecordRelease {
    void operator()(char** record) const { database_result_free(record); }
};

// Releases the record with the library's own call however the tool ends.
using Record = std::unique_ptr<char*, RecordRelease>;

}  // namespace zv

// A lab's lab.db made and read by hand, as a lab of another version, or
// damage, leaves it.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

namespace zvtest {

inline void sql(const std::string& db, const std::string& statement) {
    sqlite3* connection = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &connection), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(connection, statement.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(connection);
    sqlite3_close(connection);
}

// The first column of the statement's first row, as an integer; -1 when none.
inline int sql_number(const std::string& db, const std::string& statement) {
    sqlite3* connection = nullptr;
    sqlite3_stmt* prepared = nullptr;
    int number = -1;
    if (sqlite3_open(db.c_str(), &connection) == SQLITE_OK &&
        sqlite3_prepare_v2(connection, statement.c_str(), -1, &prepared, nullptr) == SQLITE_OK &&
        sqlite3_step(prepared) == SQLITE_ROW)
        number = sqlite3_column_int(prepared, 0);
    sqlite3_finalize(prepared);
    sqlite3_close(connection);
    return number;
}

inline int user_version(const std::string& db) { return sql_number(db, "PRAGMA user_version"); }

}  // namespace zvtest

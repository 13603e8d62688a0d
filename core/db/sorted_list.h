#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <vector>

#include "db/statement.h"

namespace kivo {

// The integers as the blob that the SQL function sorted_list_has(list, value) reads: ascending,
// 8 bytes each in the machine's order. The function tells whether an integer value is one of
// them by a binary search (never for a value of another type); NULL for a NULL argument, an
// error for a blob of another length. A long list tested row by row costs far less so than as an
// IN over a list parsed from text, which builds an index of it on every run of the statement.
Bytes sortedList(std::vector<std::int64_t> values);

// Adds sorted_list_has to a connection; every Connection has it.
int registerSortedListFunction(sqlite3* db);

}  // namespace kivo

/*
 * Encodes integers as a sorted blob and answers membership tests on that blob from SQL. The two
 * halves depend on each other: the search trusts the ascending order that the encoder sets up and
 * checks just the blob's length, so an unsorted blob gives wrong answers without an error.
 */
#include "db/sorted_list.h"

#include <algorithm>
#include <cstring>

namespace kivo {
namespace {

void sortedListHas(sqlite3_context* context, int, sqlite3_value** arguments) {
  if (sqlite3_value_type(arguments[0]) == SQLITE_NULL ||
      sqlite3_value_type(arguments[1]) == SQLITE_NULL) {
    sqlite3_result_null(context);
    return;
  }
  const bool blob = sqlite3_value_type(arguments[0]) == SQLITE_BLOB;
  const auto* list =
      blob ? static_cast<const unsigned char*>(sqlite3_value_blob(arguments[0])) : nullptr;
  const int bytes = blob ? sqlite3_value_bytes(arguments[0]) : 0;
  if (!blob || bytes % sizeof(std::int64_t) != 0) {
    sqlite3_result_error(context, "sorted_list_has: the list is not a blob of 8-byte integers", -1);
    return;
  }
  if (sqlite3_value_type(arguments[1]) != SQLITE_INTEGER) {
    sqlite3_result_int(context, 0);
    return;
  }
  const std::int64_t value = sqlite3_value_int64(arguments[1]);
  // A bound blob need not be aligned for 8-byte loads.
  const auto at = [list](std::size_t i) {
    std::int64_t v;
    std::memcpy(&v, list + i * sizeof v, sizeof v);
    return v;
  };
  const std::size_t count = static_cast<std::size_t>(bytes) / sizeof(std::int64_t);
  std::size_t low = 0, high = count;
  // Narrows to the first element not less than the value. For 2, 5, 9 and value 5: middle 1 holds
  // 5, so high becomes 1; middle 0 holds 2, so low becomes 1 and the loop ends there.
  while (low < high) {
    const std::size_t middle = low + (high - low) / 2;
    if (at(middle) < value)
      low = middle + 1;
    else
      high = middle;
  }
  // When every element is smaller, or the list is empty, low equals count; testing that first
  // keeps the read inside the blob.
  sqlite3_result_int(context, low < count && at(low) == value);
}

}  // namespace

Bytes sortedList(std::vector<std::int64_t> values) {
  if (!std::is_sorted(values.begin(), values.end())) std::sort(values.begin(), values.end());
  Bytes bytes(values.size() * sizeof(std::int64_t));
  if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

int registerSortedListFunction(sqlite3* db) {
  return sqlite3_create_function_v2(db, "sorted_list_has", 2,
                                    SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                    &sortedListHas, nullptr, nullptr, nullptr);
}

}  // namespace kivo

#pragma once

#include <string>

#include "db/app_database.h"
#include "test_support/db_test_support.h"

namespace kivo::test {

// Writes a setting's stored text as it is, valid or not.
inline void storeSetting(const AppDatabase& db, const std::string& key, const std::string& value) {
  exec(db, "INSERT OR REPLACE INTO setting (key, value) VALUES (?, ?)", key, value);
}

}  // namespace kivo::test

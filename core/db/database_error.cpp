#include "db/database_error.h"

#include <sqlite3.h>

namespace kivo {
namespace {

std::string describe(int extendedCode, const std::string& message, const std::string& sql) {
  std::string text = "SQLite error " + std::to_string(extendedCode) + ": " + message;
  if (!sql.empty()) text += " (" + sql + ")";
  return text;
}

}  // namespace

DatabaseError::DatabaseError(int extendedCode, std::string message, std::string sql)
    : Error(describe(extendedCode, message, sql)),
      extendedCode_(extendedCode),
      sql_(std::move(sql)) {}

bool DatabaseError::isBusy() const noexcept {
  return code() == SQLITE_BUSY || code() == SQLITE_LOCKED;
}

bool DatabaseError::isConstraintViolation() const noexcept { return code() == SQLITE_CONSTRAINT; }

}  // namespace kivo

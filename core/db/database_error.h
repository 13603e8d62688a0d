#pragma once

#include <string>

#include "foundation/error.h"

namespace kivo {

// An error reported by SQLite: its primary and extended result codes, its message and the
// statement that failed (constant SQL text, never a bound value).
class DatabaseError : public Error {
 public:
  DatabaseError(int extendedCode, std::string message, std::string sql = {});

  int code() const noexcept { return extendedCode_ & 0xff; }
  int extendedCode() const noexcept { return extendedCode_; }
  const std::string& sql() const noexcept { return sql_; }
  // Another connection or process held the lock for longer than the busy timeout.
  bool isBusy() const noexcept;
  bool isConstraintViolation() const noexcept;

 private:
  int extendedCode_;
  std::string sql_;
};

}  // namespace kivo

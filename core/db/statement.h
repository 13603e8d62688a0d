#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "db/database_error.h"
#include "foundation/timestamp.h"

namespace kivo {

using Bytes = std::vector<std::uint8_t>;

// Text bound as a blob.
inline Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// One value of a row or an argument list built at run time (NULL, integer, real, text, blob).
using DatabaseValue = std::variant<std::nullptr_t, std::int64_t, double, std::string, Bytes>;

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

// A prepared statement. Statements handed out by Connection::prepare come from the
// connection's cache: releasing one resets it and clears its bindings for the next user.
// Bind indexes are 1-based, column indexes 0-based (SQLite's own numbering).
class Statement {
 public:
  Statement(sqlite3_stmt* stmt, bool* inUse) noexcept : stmt_(stmt), inUse_(inUse) {}
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Statement& bindNull(int index);
  Statement& bind(int index, std::nullptr_t) { return bindNull(index); }
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const std::string& text) {
    return bind(index, std::string_view(text));
  }
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const Bytes& bytes);
  // Dates are stored in the database text form (UTC, milliseconds).
  Statement& bind(int index, Timestamp time);
  Statement& bind(int index, const DatabaseValue& value);
  template <class T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bindNull(index);
  }

  // Binds the arguments to parameters 1, 2, ... in order.
  template <class... Args>
  Statement& bindAll(const Args&... args) {
    int index = 1;
    (bind(index++, args), ...);
    return *this;
  }
  Statement& bindValues(const std::vector<DatabaseValue>& values);

  // Advances to the next row: true while a row is available, false when done.
  bool step();
  // Runs to completion; returns the number of rows changed.
  int run();
  void reset();

  int columnCount() const noexcept;
  std::string columnName(int index) const;
  // Index of the result column with this name; throws DatabaseError when there is none.
  int columnIndex(std::string_view name) const;

  bool isNull(int column) const noexcept;
  bool isText(int column) const noexcept;
  std::int64_t columnInt64(int column) const noexcept;
  double columnDouble(int column) const noexcept;
  bool columnBool(int column) const noexcept { return columnInt64(column) != 0; }
  std::string columnText(int column) const;
  std::string_view columnTextView(int column) const;
  Bytes columnBytes(int column) const;
  // Throws DatabaseError when the text is not a stored date.
  Timestamp columnTimestamp(int column) const;

  // Typed access: int64_t, int, bool, double, std::string, Bytes, Timestamp, DatabaseValue, or
  // std::optional of one of them (NULL gives nullopt).
  template <class T>
  T column(int index) const {
    if constexpr (detail::IsOptional<T>::value) {
      if (isNull(index)) return std::nullopt;
      return column<typename T::value_type>(index);
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
      return columnInt64(index);
    } else if constexpr (std::is_same_v<T, int>) {
      return static_cast<int>(columnInt64(index));
    } else if constexpr (std::is_same_v<T, bool>) {
      return columnBool(index);
    } else if constexpr (std::is_same_v<T, double>) {
      return columnDouble(index);
    } else if constexpr (std::is_same_v<T, std::string>) {
      return columnText(index);
    } else if constexpr (std::is_same_v<T, Bytes>) {
      return columnBytes(index);
    } else if constexpr (std::is_same_v<T, Timestamp>) {
      return columnTimestamp(index);
    } else if constexpr (std::is_same_v<T, DatabaseValue>) {
      return columnValue(index);
    } else {
      static_assert(sizeof(T) == 0, "unsupported column type");
    }
  }
  template <class T>
  T column(std::string_view name) const {
    return column<T>(columnIndex(name));
  }
  DatabaseValue columnValue(int column) const;

  const char* sql() const noexcept { return sqlite3_sql(stmt_); }
  sqlite3_stmt* handle() const noexcept { return stmt_; }

 private:
  void check(int rc) const;
  void release() noexcept;

  sqlite3_stmt* stmt_ = nullptr;
  bool* inUse_ = nullptr;  // set for cached statements: owned by the connection's cache
};

}  // namespace kivo

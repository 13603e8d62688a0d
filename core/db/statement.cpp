/*
 * Wraps a prepared SQLite statement: values are bound, step moves from row to row, and the column
 * readers look at the current row. Failing calls become DatabaseError with the extended code,
 * SQLite's message and the SQL text. A statement is held in one of two ways, told apart by the
 * in-use flag: with a flag it is handed back for reuse, without one it is finalized. Moving leaves
 * the source empty, so its destructor does nothing.
 */
#include "db/statement.h"

#include <utility>

namespace kivo {

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), inUse_(std::exchange(other.inUse_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    inUse_ = std::exchange(other.inUse_, nullptr);
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() noexcept {
  if (stmt_ == nullptr) return;
  // The flag is lowered last, after the cursor and the bound values are gone, so the next user
  // finds a statement without leftovers. The flag must outlive this object.
  if (inUse_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *inUse_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  inUse_ = nullptr;
}

void Statement::check(int rc) const {
  if (rc == SQLITE_OK) return;
  sqlite3* db = sqlite3_db_handle(stmt_);
  throw DatabaseError(sqlite3_extended_errcode(db), sqlite3_errmsg(db), sqlite3_sql(stmt_));
}

Statement& Statement::bindNull(int index) {
  check(sqlite3_bind_null(stmt_, index));
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  check(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, double value) {
  check(sqlite3_bind_double(stmt_, index, value));
  return *this;
}

// SQLITE_TRANSIENT has SQLite copy the text during the call, so the caller's buffer, such as a
// formatted time, may go away before the statement runs.
Statement& Statement::bind(int index, std::string_view text) {
  check(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int index, const Bytes& bytes) {
  // A zero-length blob must still be a blob, not NULL.
  static const std::uint8_t kEmpty = 0;
  const void* data = bytes.empty() ? &kEmpty : bytes.data();
  check(sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_TRANSIENT));
  return *this;
}

Statement& Statement::bind(int index, Timestamp time) { return bind(index, formatTimestamp(time)); }

Statement& Statement::bind(int index, const DatabaseValue& value) {
  std::visit([&](const auto& v) { bind(index, v); }, value);
  return *this;
}

Statement& Statement::bindValues(const std::vector<DatabaseValue>& values) {
  // SQLite numbers parameters from 1, while columns count from 0.
  int index = 1;
  for (const auto& value : values) bind(index++, value);
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  sqlite3* db = sqlite3_db_handle(stmt_);
  // Code and message are taken before the reset, since later calls on the connection may replace
  // them. The reset lets the statement be run again after a failure.
  int code = sqlite3_extended_errcode(db);
  std::string message = sqlite3_errmsg(db);
  sqlite3_reset(stmt_);
  throw DatabaseError(code, message, sqlite3_sql(stmt_));
}

int Statement::run() {
  while (step()) {
  }
  // SQLite counts the rows of the latest INSERT, UPDATE or DELETE on the connection; after another
  // kind of statement this is still the earlier number.
  int changes = sqlite3_changes(sqlite3_db_handle(stmt_));
  sqlite3_reset(stmt_);
  return changes;
}

// Bound values stay in place for another run. The result is ignored because it merely repeats the
// last step's error.
void Statement::reset() { sqlite3_reset(stmt_); }

int Statement::columnCount() const noexcept { return sqlite3_column_count(stmt_); }

std::string Statement::columnName(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name ? name : "";
}

int Statement::columnIndex(std::string_view name) const {
  int count = columnCount();
  for (int i = 0; i < count; ++i) {
    const char* columnName = sqlite3_column_name(stmt_, i);
    if (columnName != nullptr && name == columnName) return i;
  }
  throw DatabaseError(SQLITE_RANGE, "no column named " + std::string(name), sqlite3_sql(stmt_));
}

bool Statement::isNull(int column) const noexcept {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

bool Statement::isText(int column) const noexcept {
  return sqlite3_column_type(stmt_, column) == SQLITE_TEXT;
}

std::int64_t Statement::columnInt64(int column) const noexcept {
  return sqlite3_column_int64(stmt_, column);
}

double Statement::columnDouble(int column) const noexcept {
  return sqlite3_column_double(stmt_, column);
}

std::string_view Statement::columnTextView(int column) const {
  // The text is asked for before its length, as the call may convert the value and so change the
  // byte count. The view points into SQLite's memory and ends with the next step or reset.
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  if (text == nullptr) return {};
  return {reinterpret_cast<const char*>(text),
          static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
}

std::string Statement::columnText(int column) const { return std::string(columnTextView(column)); }

Bytes Statement::columnBytes(int column) const {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  // NULL and a zero-length blob both come back empty here; isNull tells them apart.
  if (data == nullptr) return {};
  return Bytes(data, data + sqlite3_column_bytes(stmt_, column));
}

Timestamp Statement::columnTimestamp(int column) const {
  auto text = columnTextView(column);
  if (auto time = parseTimestamp(text)) return *time;
  throw DatabaseError(SQLITE_MISMATCH, "column " + columnName(column) + " holds no date",
                      sqlite3_sql(stmt_));
}

DatabaseValue Statement::columnValue(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER:
      return columnInt64(column);
    case SQLITE_FLOAT:
      return columnDouble(column);
    case SQLITE_TEXT:
      return columnText(column);
    case SQLITE_BLOB:
      return columnBytes(column);
    default:
      return nullptr;
  }
}

}  // namespace kivo

#include "db/connection.h"

#include <array>
#include <utility>

#include "db/sorted_list.h"

namespace kivo {
namespace {

// FTS5 keeps its index in shadow tables: a change to one of them is a change to the
// full-text table that owns it.
std::optional<std::string> fullTextOwner(std::string_view table) {
  static constexpr std::array<std::string_view, 5> kSuffixes = {"_data", "_idx", "_docsize",
                                                                "_content", "_config"};
  for (auto suffix : kSuffixes) {
    if (table.size() > suffix.size() && table.ends_with(suffix))
      return std::string(table.substr(0, table.size() - suffix.size()));
  }
  return std::nullopt;
}

}  // namespace

Connection::Connection(const std::string& path, OpenMode mode,
                       std::chrono::milliseconds busyTimeout) {
  int flags = (mode == OpenMode::readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) |
              SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  if (mode == OpenMode::readWriteCreate) flags |= SQLITE_OPEN_CREATE;
  int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    int code = db_ ? sqlite3_extended_errcode(db_) : rc;
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw DatabaseError(code, message + " (opening " + path + ")");
  }
  try {
    sqlite3_extended_result_codes(db_, 1);
    check(sqlite3_busy_timeout(db_, static_cast<int>(busyTimeout.count())));
    executeScript("PRAGMA foreign_keys = ON");
    executeScript("PRAGMA secure_delete = ON");
    check(registerSortedListFunction(db_));
  } catch (...) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw;
  }
  sqlite3_update_hook(db_, &Connection::updated, this);
}

Connection::~Connection() {
  for (auto& [sql, entry] : cache_) sqlite3_finalize(entry->stmt);
  sqlite3_close_v2(db_);
}

void Connection::check(int rc, std::string_view sql) const {
  if (rc == SQLITE_OK) return;
  throw DatabaseError(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_), std::string(sql));
}

Statement Connection::prepare(std::string_view sql) {
  if (readTables_ == nullptr) {
    auto found = cache_.find(sql);
    if (found != cache_.end() && !found->second->inUse) {
      found->second->inUse = true;
      return Statement(found->second->stmt, &found->second->inUse);
    }
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
  check(rc, sql);
  if (stmt == nullptr) throw DatabaseError(SQLITE_MISUSE, "empty statement", std::string(sql));
  if (readTables_ != nullptr || cache_.contains(sql)) return Statement(stmt, nullptr);
  auto entry = std::make_unique<CachedStatement>();
  entry->stmt = stmt;
  entry->inUse = true;
  bool* inUse = &entry->inUse;
  cache_.emplace(std::string(sql), std::move(entry));
  return Statement(stmt, inUse);
}

void Connection::executeScript(std::string_view sql) {
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string reason = message ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    throw DatabaseError(sqlite3_extended_errcode(db_), reason, text);
  }
}

bool Connection::tableExists(std::string_view name) {
  return selectOne<std::int64_t>("SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?",
                                 name)
      .has_value();
}

std::int64_t Connection::changes() const noexcept { return sqlite3_changes64(db_); }

std::int64_t Connection::lastInsertRowid() const noexcept { return sqlite3_last_insert_rowid(db_); }

bool Connection::isInTransaction() const noexcept { return sqlite3_get_autocommit(db_) == 0; }

void Connection::beginTrackingReads(TableSet* tables) {
  readTables_ = tables;
  sqlite3_set_authorizer(db_, &Connection::authorize, this);
}

void Connection::endTrackingReads() {
  sqlite3_set_authorizer(db_, nullptr, nullptr);
  readTables_ = nullptr;
}

TableSet Connection::takeChangedTables() { return std::exchange(changedTables_, {}); }

int Connection::authorize(void* self, int action, const char* a, const char*, const char*,
                          const char*) {
  auto* connection = static_cast<Connection*>(self);
  if (action == SQLITE_READ && a != nullptr && connection->readTables_ != nullptr)
    connection->readTables_->insert(a);
  return SQLITE_OK;
}

void Connection::updated(void* self, int, const char*, const char* table, sqlite3_int64) {
  auto* connection = static_cast<Connection*>(self);
  std::string_view name(table);
  if (!connection->changedTables_.contains(name)) {
    connection->changedTables_.emplace(name);
    if (auto owner = fullTextOwner(name)) connection->changedTables_.insert(std::move(*owner));
  }
}

}  // namespace kivo

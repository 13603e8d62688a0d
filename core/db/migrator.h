#pragma once

#include <functional>
#include <string>
#include <vector>

#include "db/database_pool.h"

namespace kivo {

// Ordered schema migrations with their bookkeeping table (one row per applied identifier).
// Each migration runs in its own immediate transaction with foreign-key enforcement off; a full
// foreign-key check runs before its commit, and any violation fails it.
class Migrator {
 public:
  using Body = std::function<void(Connection&)>;
  struct Migration {
    std::string identifier;
    Body body;
  };

  static constexpr const char* kBookkeepingTable = "kivo_migration";

  void registerMigration(std::string identifier, Body body);
  const std::vector<Migration>& migrations() const noexcept { return migrations_; }
  std::vector<std::string> identifiers() const;

  // Applies, in registration order, every migration whose identifier is not recorded.
  // Identifiers recorded but unknown here are left alone. A failing migration rolls back
  // whole and stops the run; the ones before it stay applied.
  void migrate(DatabasePool& pool) const;

  // Identifiers recorded in the database, in the order they were applied; empty when the
  // bookkeeping table does not exist.
  static std::vector<std::string> appliedIdentifiers(Connection& connection);

 private:
  void apply(Connection& connection, const Migration& migration) const;
  std::vector<Migration> migrations_;
};

}  // namespace kivo

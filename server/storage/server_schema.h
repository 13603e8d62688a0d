#pragma once

#include "foundation/error.h"
#include "server/storage/pg_connection.h"

namespace kivo {

// The database holds a schema this server does not know.
class ServerSchemaError : public Error {
 public:
  explicit ServerSchemaError(std::string message) : Error(std::move(message)) {}
};

// The server's tables, made and migrated by the server itself in numbered steps. Every server
// process runs the migration at start; an advisory lock lets one of them do it while the others
// wait, and each step commits with its number.
struct ServerSchema {
  ServerSchema() = delete;
  // The number of the last step this server knows.
  static int latestVersion();
  // Brings the schema up to latestVersion(). ServerSchemaError when the database has steps this
  // server does not know (a newer server made them); PgError for database failures.
  static void migrate(PgConnection& connection);
  // Only the steps numbered up to `through`: the schema an earlier server left.
  static void migrate(PgConnection& connection, int through);
  // The number of the last step applied, 0 for an empty database.
  static int version(PgConnection& connection);
};

}  // namespace kivo

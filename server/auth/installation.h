#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "server/storage/pg_connection.h"

namespace kivo {

// The installation: the database's one row that holds the setup code of its first account.
struct Installation {
  Installation() = delete;
  // Makes it, with a new setup code, when the database has none; true when it made it.
  static bool ensure(PgConnection& connection, std::int64_t now);
  // The setup code when it was not shown yet (it is not kept once shown); with `renew`, a new
  // one in place of the last. Nullopt when the code was shown before and `renew` is false.
  static std::optional<std::string> setupCode(PgConnection& connection, bool renew,
                                              std::int64_t now);
  static std::int64_t accountCount(PgConnection& connection);
};

}  // namespace kivo

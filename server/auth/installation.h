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
  // A new setup code to show, in place of the last, when none was shown yet or with `renew`;
  // only its digest is kept. Nullopt when a code was shown before and `renew` is false.
  static std::optional<std::string> setupCode(PgConnection& connection, bool renew,
                                              std::int64_t now);
  static std::int64_t accountCount(PgConnection& connection);
};

}  // namespace kivo

#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"

namespace kivo {

// Lookup by title for automation: the newest active note with a title, within a scope.
struct TitleLookup {
  TitleLookup() = delete;

  // Active notes only, within the caller's scope, newest
  // first and equal times to the smaller id. `scopeCondition` is SQL over the alias `n` with
  // its own placeholders; it must come from the program's condition builders, never a user.
  static std::vector<std::string> titleLookupKeys(std::string_view title);
  static std::optional<std::string> noteIdByTitle(std::string_view title,
                                                  std::string_view scopeCondition,
                                                  const std::vector<DatabaseValue>& scopeArguments,
                                                  Connection& connection);
};

}  // namespace kivo

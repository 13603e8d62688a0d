#pragma once

#include <map>
#include <string>
#include <string_view>

#include "foundation/timestamp.h"
#include "foundation/user_defaults.h"

namespace kivo {

// When each template note was last used to make a note, kept in the user's defaults under
// "Templates.lastUsed" (id → seconds since 1970) and capped at the 100 latest. Main thread only.
class TemplateRecents {
 public:
  static constexpr std::string_view key = "Templates.lastUsed";
  static constexpr std::size_t maxEntries = 100;

  explicit TemplateRecents(UserDefaults& defaults) : defaults_(defaults) {}

  // Throws FileError when the defaults cannot be written.
  void record(const std::string& templateId, Timestamp date);
  // Empty when nothing readable is stored.
  std::map<std::string, Timestamp> load() const;

 private:
  std::map<std::string, double> stored() const;
  UserDefaults& defaults_;
};

}  // namespace kivo

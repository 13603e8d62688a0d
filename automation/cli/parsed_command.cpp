#include "automation/cli/parsed_command.h"

#include <algorithm>

namespace kivo {

std::optional<std::string> ParsedCommand::value(std::string_view name) const {
  for (auto entry = ordered.rbegin(); entry != ordered.rend(); ++entry) {
    if (entry->first == name && entry->second) return entry->second;
  }
  return std::nullopt;
}

bool ParsedCommand::has(std::string_view name) const {
  return std::any_of(ordered.begin(), ordered.end(),
                     [&](const auto& entry) { return entry.first == name; });
}

}  // namespace kivo

#include "automation/cli/parsed_command.h"

#include <algorithm>
#include <charconv>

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

std::optional<std::int64_t> ParsedCommand::integer(std::string_view name) const {
  const std::optional<std::string> text = value(name);
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::int64_t number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return number;
}

OutputFormat ParsedCommand::outputFormat() const {
  const std::optional<std::string> text = value("--format");
  return text ? outputFormatFromRaw(*text).value_or(OutputFormat::tsv) : OutputFormat::tsv;
}

}  // namespace kivo

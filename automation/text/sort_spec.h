#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo {

// The order of notes that list and search results come in, as a user writes it ("modified,
// title:asc"). The SQL clause is assembled only from the fixed column table; no text the user
// wrote ever reaches it.
struct SortSpec {
  enum class Field { pinned, modified, created, title };
  static constexpr std::array<Field, 4> allFields = {Field::pinned, Field::modified, Field::created,
                                                     Field::title};

  struct Key {
    Field field = Field::modified;
    bool descending = true;
    bool operator==(const Key&) const = default;
  };

  std::vector<Key> keys;
  bool operator==(const SortSpec&) const = default;

  // Absent, empty or blank text gives "pinned,modified". Throws AutomationError usage.
  static SortSpec parse(const std::optional<std::string>& text);
  // Ordering terms over the note alias "n", ending with "n.id ASC" as the tie-break.
  std::string orderByClause() const;
};

std::string_view rawValue(SortSpec::Field field) noexcept;

}  // namespace kivo

#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace kivo {

// The order of the note list.
enum class NoteSort {
  modifiedDescending,
  modifiedAscending,
  createdDescending,
  createdAscending,
  titleAscending,
  titleDescending,
};

inline constexpr std::array<NoteSort, 6> kNoteSortCases{
    NoteSort::modifiedDescending, NoteSort::modifiedAscending, NoteSort::createdDescending,
    NoteSort::createdAscending,   NoteSort::titleAscending,    NoteSort::titleDescending,
};

constexpr std::string_view rawValue(NoteSort sort) noexcept {
  switch (sort) {
    case NoteSort::modifiedDescending:
      return "modifiedDescending";
    case NoteSort::modifiedAscending:
      return "modifiedAscending";
    case NoteSort::createdDescending:
      return "createdDescending";
    case NoteSort::createdAscending:
      return "createdAscending";
    case NoteSort::titleAscending:
      return "titleAscending";
    case NoteSort::titleDescending:
      return "titleDescending";
  }
  return "modifiedDescending";
}

// The sort with exactly this raw value, or nullopt.
constexpr std::optional<NoteSort> noteSortFromRaw(std::string_view raw) noexcept {
  for (auto sort : kNoteSortCases) {
    if (rawValue(sort) == raw) return sort;
  }
  return std::nullopt;
}

}  // namespace kivo

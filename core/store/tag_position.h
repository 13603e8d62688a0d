#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace kivo {

// Where tags added to a note's text are placed.
enum class TagPosition { top, bottom };

inline constexpr std::array<TagPosition, 2> kTagPositionCases{TagPosition::top,
                                                              TagPosition::bottom};

constexpr std::string_view rawValue(TagPosition position) noexcept {
  return position == TagPosition::top ? "top" : "bottom";
}
// The position with exactly this raw value, or nullopt.
constexpr std::optional<TagPosition> tagPositionFromRaw(std::string_view raw) noexcept {
  for (auto position : kTagPositionCases) {
    if (rawValue(position) == raw) return position;
  }
  return std::nullopt;
}

}  // namespace kivo

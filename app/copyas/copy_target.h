#pragma once

#include <array>
#include <string>
#include <variant>
#include <vector>

namespace kivo {

// The forms a copy takes, in menu order.
enum class CopyAsFormat { markdown, html, richText };
inline constexpr std::array<CopyAsFormat, 3> allCopyAsFormats = {
    CopyAsFormat::markdown, CopyAsFormat::html, CopyAsFormat::richText};

// What a copy takes: part of one note's text as the editor holds it, or whole notes in order.
struct CopyTarget {
  struct Selection {
    std::string noteId;
    std::string text;
    bool operator==(const Selection&) const = default;
  };
  struct Notes {
    std::vector<std::string> ids;
    bool operator==(const Notes&) const = default;
  };
  std::variant<Selection, Notes> value;

  static CopyTarget selection(std::string noteId, std::string text) {
    return {Selection{std::move(noteId), std::move(text)}};
  }
  static CopyTarget notes(std::vector<std::string> ids) { return {Notes{std::move(ids)}}; }
  bool operator==(const CopyTarget&) const = default;
};

}  // namespace kivo

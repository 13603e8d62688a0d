#pragma once

#include <array>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo {

// A note's type is carried by one tag in its text: "#idea", "#log" or "#ref".
enum class NoteType { idea, log, reference };

inline constexpr std::array<NoteType, 3> allNoteTypes{NoteType::idea, NoteType::log,
                                                      NoteType::reference};

// "idea", "log", "reference": the form of the database column and of JSON.
std::string_view rawValue(NoteType type);
std::optional<NoteType> noteTypeFromRawValue(std::string_view raw);
// What follows "#" in the text: "idea", "log", "ref".
std::string_view tagName(NoteType type);
// "Idea", "Log", "Reference".
std::string_view title(NoteType type);

// The type a tag name (as the tag scanner reports it) stands for, compared by canonical key.
std::optional<NoteType> noteTypeFromTag(std::string_view tagName);
bool isTypeTag(std::string_view tagName);
// The type of the first type tag, in the note's order.
std::optional<NoteType> noteTypeFromTags(const std::vector<std::string>& tagNames);

void to_json(nlohmann::json& j, NoteType type);
void from_json(const nlohmann::json& j, NoteType& type);  // throws on an unknown raw value
void to_json(nlohmann::ordered_json& j, NoteType type);
void from_json(const nlohmann::ordered_json& j, NoteType& type);

struct NoteTypeText {
  // One replacement that turns `old` into the new text, in UTF-16 offsets of the old text.
  struct Edit {
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::string replaced;
    std::string replacement;

    bool operator==(const Edit&) const = default;
  };

  // The text carrying exactly one tag of `type`, or no type tag when `type` is none.
  static std::string rewriteText(std::optional<NoteType> type, std::string_view text);
  // As rewriteText, or none when the parser would not read the requested type from the result
  // (a tag appended after an unclosed code block, for example).
  static std::optional<std::string> rewriteVerified(std::optional<NoteType> type,
                                                    std::string_view text);
  static std::optional<Edit> minimalEdit(std::string_view oldText, std::string_view newText);

  NoteTypeText() = delete;
};

}  // namespace kivo

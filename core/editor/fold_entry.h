#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "editor/editor_bridge.h"

namespace kivo {

// True when the text holds anything but the digits 0-9 and the letters a-f (lower case only),
// looking at its UTF-8 bytes one by one; false for the empty text.
bool containsNonHexDigit(std::string_view text) noexcept;

// One folded heading: its line, counted from 1, and the eight lower-case hexadecimal digits
// with which the editor page recognises that line's text.
struct FoldEntry {
  std::int64_t line = 0;
  std::string hash;

  bool operator==(const FoldEntry&) const = default;

  // The entry itself when valid (line at least 1, hash of exactly eight lower-case hex digits).
  std::optional<FoldEntry> validated() const;
};

// JSON form: {"line": Int, "hash": String}. Decoding throws EditorDecodingError for a missing
// key, a wrong type, or an invalid entry ("fold entry <line> <hash>").
nlohmann::ordered_json toJson(const FoldEntry& entry);
FoldEntry foldEntryFromJson(const nlohmann::json& json);

// A fold list decoded leniently: elements that are not valid entries are skipped, and at most
// maxEntries are taken (the rest of the array is not read). Only a value that is not an array
// fails, with EditorDecodingError.
struct LenientFolds {
  static constexpr std::size_t maxEntries = EditorBridge::maxFoldEntries;

  std::vector<FoldEntry> entries;

  bool operator==(const LenientFolds&) const = default;

  static LenientFolds fromJson(const nlohmann::json& json);
};

// A note's folds as the note store keeps them: the same list, decoded the same lenient way.
using FoldList = LenientFolds;

}  // namespace kivo

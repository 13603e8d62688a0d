#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/timestamp.h"

namespace kivo {

// One attachment to read text from. Both strings compare exactly, with no folding.
struct OCRJob {
  std::string noteId;
  std::string filename;

  bool operator==(const OCRJob&) const = default;
  auto operator<=>(const OCRJob&) const = default;
};

struct OCRJobHash {
  std::size_t operator()(const OCRJob& job) const noexcept {
    return std::hash<std::string>()(job.noteId) * 31 + std::hash<std::string>()(job.filename);
  }
};

// Size and modification date of an attachment file, as a result was made from it.
struct OCRFileFacts {
  std::int64_t size = 0;
  Timestamp modifiedAt{};

  bool operator==(const OCRFileFacts&) const = default;

  // The facts of the item at `path` without following a final symbolic link; nothing when
  // they cannot be read. Never throws.
  static std::optional<OCRFileFacts> read(const std::filesystem::path& path) noexcept;
  // Same size and modification dates less than 2 ms apart: stored dates keep milliseconds only.
  bool matches(const OCRFileFacts& other) const noexcept;
};

// The outcome of one extraction.
struct OCRResult {
  enum class Kind { text, none, failed, skipped, missing };

  Kind kind = Kind::failed;
  std::string text;                   // text
  std::optional<std::string> sha256;  // text (always), none (when computed)
  std::int64_t byteSize = 0;          // text
  Timestamp modifiedAt{};             // text

  static OCRResult recognized(std::string text, std::string sha256, std::int64_t byteSize,
                              Timestamp modifiedAt) {
    return {Kind::text, std::move(text), std::move(sha256), byteSize, modifiedAt};
  }
  static OCRResult none(std::optional<std::string> sha256) {
    return {Kind::none, {}, std::move(sha256), 0, {}};
  }
  static OCRResult failed() { return {Kind::failed, {}, std::nullopt, 0, {}}; }
  static OCRResult skipped() { return {Kind::skipped, {}, std::nullopt, 0, {}}; }
  static OCRResult missing() { return {Kind::missing, {}, std::nullopt, 0, {}}; }

  bool operator==(const OCRResult&) const = default;
};

// The text cut to at most `limit` characters (grapheme clusters). A text within the limit is
// returned as it is; a longer one is cut, backing off to a nearby whitespace so that no word
// is split, and trimmed of whitespace at both ends.
std::string clipText(std::string_view text, std::size_t limit);

// The text without Unicode white space (line breaks included) at either end.
std::string_view trimmedWhitespace(std::string_view text);

}  // namespace kivo

#pragma once

#include <cmath>
#include <cstdint>
#include <string_view>

namespace kivo {

// How large a note's text is, and how long it takes to read.
struct NoteStatistics {
  std::int64_t words = 0;
  std::int64_t characters = 0;
  std::int64_t paragraphs = 0;

  static constexpr std::int64_t wordsPerMinute = 230;
  static const NoteStatistics zero;

  // Whole seconds at the reading speed; the multiplication comes first and halves round away
  // from zero, in doubles so that no integer product can overflow.
  std::int64_t readingSeconds() const {
    const double seconds = static_cast<double>(words) * 60.0 / static_cast<double>(wordsPerMinute);
    return static_cast<std::int64_t>(std::round(seconds));
  }

  // Counts over the note's search lines, so Markdown markers, link destinations and blank lines
  // count for nothing; each Chinese or Japanese character is a word of its own.
  static NoteStatistics compute(std::string_view text);
  // Punctuation and symbols neither start nor end a word: "don't" and "3.14" are one word.
  static std::int64_t countWords(std::string_view piece);

  bool operator==(const NoteStatistics&) const = default;
};

inline const NoteStatistics NoteStatistics::zero{};

}  // namespace kivo

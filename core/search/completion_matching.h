#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Matching rules shared by tag, heading and emoji completion.
namespace kivo::detail {

// Whitespace collapsed, then the search fold.
std::string completionFold(std::string_view text);

// A folded text with its character (grapheme cluster) boundaries and word spans, so that
// prefix, word and containment tests compare whole characters.
struct CompletionText {
  std::string text;                     // canonical composition of the input
  std::vector<std::size_t> boundaries;  // byte offsets of character starts, then text.size()
  std::vector<std::pair<std::size_t, std::size_t>> words;  // byte ranges of letter/number runs

  explicit CompletionText(std::string_view folded);
  CompletionText() = default;

  bool isBoundary(std::size_t offset) const;
  bool startsWith(const CompletionText& query) const;
  bool hasWordStartingWith(const CompletionText& query) const;
  bool contains(const CompletionText& query) const;
  // Every character of the query in order, each at the next equal character.
  bool containsInOrder(const CompletionText& query) const;
};

// Tie-break order of texts: the scalars of their canonical forms.
bool canonicalLess(std::string_view a, std::string_view b);

}  // namespace kivo::detail

#include "search/completion_matching.h"

#include <algorithm>

#include "foundation/collapse_whitespace.h"
#include "foundation/search_fold.h"
#include "foundation/search_unicode.h"
#include "foundation/utf8.h"

namespace kivo::detail {

std::string completionFold(std::string_view text) { return searchFold(collapseWhitespace(text)); }

CompletionText::CompletionText(std::string_view folded)
    : text(containsNonASCII(folded) ? searchNfc(folded) : std::string(folded)) {
  std::size_t offset = 0;
  bool inWord = false;
  for (const std::string& character : searchCharacters(text)) {
    boundaries.push_back(offset);
    const bool isWord = isAlphanumericScalar(decodeUtf8(character, 0).value);
    if (isWord && !inWord) words.emplace_back(offset, offset);
    if (isWord) words.back().second = offset + character.size();
    inWord = isWord;
    offset += character.size();
  }
  boundaries.push_back(text.size());
}

bool CompletionText::isBoundary(std::size_t offset) const {
  return std::binary_search(boundaries.begin(), boundaries.end(), offset);
}

bool CompletionText::startsWith(const CompletionText& query) const {
  return text.starts_with(query.text) && isBoundary(query.text.size());
}

bool CompletionText::hasWordStartingWith(const CompletionText& query) const {
  if (query.text.empty()) return !words.empty();
  for (const auto& [start, end] : words) {
    if (end - start < query.text.size()) continue;
    if (text.compare(start, query.text.size(), query.text) == 0 &&
        isBoundary(start + query.text.size()))
      return true;
  }
  return false;
}

bool CompletionText::contains(const CompletionText& query) const {
  if (query.text.empty()) return true;
  for (std::size_t at = text.find(query.text); at != std::string::npos;
       at = text.find(query.text, at + 1)) {
    if (isBoundary(at) && isBoundary(at + query.text.size())) return true;
  }
  return false;
}

bool CompletionText::containsInOrder(const CompletionText& query) const {
  std::size_t k = 0;  // index into this text's characters
  for (std::size_t i = 0; i + 1 < query.boundaries.size(); ++i) {
    std::string_view wanted(query.text.data() + query.boundaries[i],
                            query.boundaries[i + 1] - query.boundaries[i]);
    bool found = false;
    for (; k + 1 < boundaries.size(); ++k) {
      std::string_view here(text.data() + boundaries[k], boundaries[k + 1] - boundaries[k]);
      if (here == wanted) {
        found = true;
        ++k;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

bool canonicalLess(std::string_view a, std::string_view b) {
  if (!containsNonASCII(a) && !containsNonASCII(b)) return a < b;
  return searchNfc(a) < searchNfc(b);
}

}  // namespace kivo::detail

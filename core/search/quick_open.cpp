/*
 * Builds the flat key storage that quick open ranks against. Folded keys go into a `Corpus` as
 * scalars, and `Entries` ties each key to its result through an owner index. `entryKeys` supplies
 * the words under which one section or keyword search can be found.
 */
#include "search/quick_open.h"

#include <algorithm>

#include "foundation/search_fold.h"
#include "foundation/utf8.h"
#include "search/search_parser.h"

namespace kivo {

std::string_view quickOpenKindRawValue(QuickOpenResult::Kind kind) noexcept {
  switch (kind) {
    case QuickOpenResult::Kind::note:
      return "note";
    case QuickOpenResult::Kind::tag:
      return "tag";
    case QuickOpenResult::Kind::section:
      return "section";
    case QuickOpenResult::Kind::search:
      return "search";
    case QuickOpenResult::Kind::template_:
      return "template";
  }
  return "note";
}

// The key must already be folded. Appending `ab` and then `c` gives starts {0, 2, 3}, so key k
// spans starts[k] to starts[k + 1].
void QuickOpen::Corpus::append(std::string_view key) {
  std::uint64_t mask = 0;
  const std::size_t before = scalars.size();
  for (std::size_t i = 0; i < key.size();) {
    detail::Utf8Scalar s = detail::decodeUtf8(key, i);
    scalars.push_back(static_cast<std::uint32_t>(s.value));
    mask |= std::uint64_t{1} << (static_cast<std::uint32_t>(s.value) % 64);
    i += s.length;
  }
  endKey(before, mask);
}

void QuickOpen::Corpus::appendAsciiFolded(std::string_view text) {
  std::uint64_t mask = 0;
  const std::size_t before = scalars.size();
  // Written in place rather than pushed one by one: an index appends every title this way.
  scalars.resize(before + text.size());
  // Taken after the resize, which may move the buffer.
  std::uint32_t* out = scalars.data() + before;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto scalar = static_cast<std::uint32_t>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    out[i] = scalar;
    mask |= std::uint64_t{1} << (scalar % 64);
  }
  endKey(before, mask);
}

// Runs once per key, after its scalars are stored. An empty key still gets a start and a zero
// mask, which keeps key numbers aligned with `owners`.
void QuickOpen::Corpus::endKey(std::size_t from, std::uint64_t mask) {
  starts.push_back(scalars.size());
  masks.push_back(mask);
  maxLength = std::max(maxLength, scalars.size() - from);
}

// A result added with no keys has no owner entry, so `searchEntries` does not list it, even for an
// empty query.
void QuickOpen::Entries::add(QuickOpenResult result, const std::vector<std::string>& keys) {
  const std::size_t owner = results.size();
  results.push_back(std::move(result));
  for (const std::string& key : keys) {
    corpus.append(key);
    owners.push_back(owner);
  }
}

void QuickOpen::Entries::addFolding(QuickOpenResult result, std::string_view text) {
  const std::size_t owner = results.size();
  results.push_back(std::move(result));
  if (containsNonASCII(text)) {
    corpus.append(searchFold(text));
  } else {
    corpus.appendAsciiFolded(text);
  }
  owners.push_back(owner);
}

std::vector<std::string> QuickOpen::entryKeys(std::string_view word, std::string_view locale) {
  std::vector<std::string> keys{searchFold(word)};
  std::optional<SearchExpr> parsed = SearchParser::parseKeyword("@" + std::string(word), locale);
  if (!parsed || parsed->kind != SearchExpr::Kind::special) return keys;
  const std::string keyword = parsed->special.keyword();
  // The dictionary is ordered by its keys, so the aliases come out sorted.
  for (const auto& [alias, special] : SearchParser::aliasDictionary()) {
    // The word itself is skipped because its fold is already the first key.
    if (alias == word || special.keyword() != keyword) continue;
    keys.push_back(searchFold(alias));
  }
  return keys;
}

}  // namespace kivo

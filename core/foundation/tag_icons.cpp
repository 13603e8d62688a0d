/*
 * Builds lookup tables from a JSON catalogue and answers from them which icon suits a tag and
 * which icons match a search. Catalogue keywords, tag names and search texts pass through the same
 * normalisation, and lookups work only because of that. The static functions forward to one
 * catalogue for the process, loaded on first use; a failed load leaves it without keywords, so
 * suggestions fall back to the default symbol.
 */
#include "foundation/tag_icons.h"

#include <unicode/uchar.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <unordered_set>

#include "foundation/app_identity.h"
#include "foundation/collapse_whitespace.h"
#include "foundation/durable_file.h"
#include "foundation/log.h"
#include "foundation/search_fold.h"
#include "foundation/utf8.h"

namespace kivo {
namespace {

// Tab is a control character, not a space separator, so it is named on its own; line breaks are
// not trimmed.
bool isTrimmed(char32_t c) { return c == U'\t' || u_charType(c) == U_SPACE_SEPARATOR; }

// The last piece of a tag path between slashes; a slash followed by a combining mark belongs to
// the text around it.
std::string_view leaf(std::string_view path) {
  std::string_view last;
  std::size_t pieceStart = 0;
  std::size_t i = 0;
  while (i < path.size()) {
    const std::size_t at = i;
    i += detail::decodeUtf8(path, i).length;
    if (path[at] != '/') continue;
    // `i` already stands on the character after the slash, so this looks at what follows it.
    if (i < path.size() &&
        u_hasBinaryProperty(detail::decodeUtf8(path, i).value, UCHAR_GRAPHEME_EXTEND))
      continue;
    // Empty pieces never replace the last one found: "work/" gives "work", "a//b" gives "b", and
    // "/" alone gives an empty result.
    if (at > pieceStart) last = path.substr(pieceStart, at - pieceStart);
    pieceStart = i;
  }
  if (path.size() > pieceStart) last = path.substr(pieceStart);
  return last;
}

}  // namespace

std::vector<TagIconCatalogue::Group> TagIconCatalogue::decode(std::string_view json) {
  const nlohmann::json root = nlohmann::json::parse(json);
  if (!root.is_array()) throw std::runtime_error("expected an array of groups");
  std::vector<Group> groups;
  groups.reserve(root.size());
  for (const auto& item : root) {
    if (!item.is_object()) throw std::runtime_error("expected a group object");
    auto symbol = item.find("symbol");
    auto keywords = item.find("keywords");
    if (symbol == item.end()) throw std::runtime_error("group without \"symbol\"");
    if (keywords == item.end()) throw std::runtime_error("group without \"keywords\"");
    groups.push_back(Group{symbol->get<std::string>(), keywords->get<std::vector<std::string>>()});
  }
  return groups;
}

TagIconCatalogue TagIconCatalogue::load(const std::filesystem::path& file) {
  try {
    std::optional<std::string> text = readFileIfExists(file);
    if (!text) throw std::runtime_error("file not found: " + file.string());
    // Decoding runs inside the try as well, so the JSON library's own exceptions, which derive
    // from std::exception, also end in the empty catalogue.
    return TagIconCatalogue(decode(*text));
  } catch (const std::exception& e) {
    Log("tags").error(std::string(TagIcons::kFileName) + ": " + e.what());
    return TagIconCatalogue({});
  }
}

TagIconCatalogue::TagIconCatalogue(std::vector<Group> groups) : groups_(std::move(groups)) {
  std::unordered_set<std::string> listed;
  // The set decides whether a symbol is new and the vector keeps the order of first appearance.
  auto list = [&](std::string_view symbol) {
    if (listed.emplace(symbol).second) allSymbols_.emplace_back(symbol);
  };
  for (const Group& group : groups_) {
    list(group.symbol);
    // Groups that repeat a symbol add to the same keyword list.
    std::vector<std::string>& keywords = keywordsBySymbol_[group.symbol];
    for (const std::string& keyword : group.keywords) {
      std::string key = TagIcons::normalizedKeyword(keyword);
      // emplace leaves an existing key alone, so of two groups with the same keyword the earlier
      // one is suggested. It copies the key and must come before the move on the next line.
      symbolByKeyword_.emplace(key, group.symbol);
      keywords.push_back(std::move(key));
    }
  }
  // Listed last, so a built-in symbol that the catalogue also has keeps its catalogue position.
  // The others have no keywords and are found by name only.
  for (std::string_view symbol : TagIcons::kBuiltInSymbols) list(symbol);
}

std::string TagIconCatalogue::suggestedSymbol(std::string_view tagPath) const {
  const std::string_view piece = leaf(tagPath);
  if (piece.empty()) return std::string(TagIcons::defaultSymbol());
  auto found = symbolByKeyword_.find(TagIcons::normalizedKeyword(piece));
  return found == symbolByKeyword_.end() ? std::string(TagIcons::defaultSymbol()) : found->second;
}

std::string TagIconCatalogue::icon(std::string_view tagPath,
                                   const std::optional<std::string>& chosen) const {
  if (chosen && !chosen->empty()) return *chosen;
  return suggestedSymbol(tagPath);
}

std::vector<std::string> TagIconCatalogue::search(std::string_view text) const {
  const std::string key = TagIcons::normalizedKeyword(text);
  if (key.empty()) return allSymbols_;
  std::vector<std::string> found;
  for (const std::string& symbol : allSymbols_) {
    // The key is folded but the symbol name is compared as it stands, which suits the lower-case
    // built-in names: "FILL" becomes "fill" and finds "heart.fill".
    bool matches = symbol.find(key) != std::string::npos;
    if (!matches) {
      auto keywords = keywordsBySymbol_.find(symbol);
      if (keywords != keywordsBySymbol_.end()) {
        for (const std::string& keyword : keywords->second) {
          // Keywords were normalised when the catalogue was built, so "CAF" finds "Café" by
          // looking for "caf" in "cafe".
          if (keyword.find(key) != std::string::npos) {
            matches = true;
            break;
          }
        }
      }
    }
    if (matches) found.push_back(symbol);
  }
  return found;
}

std::string TagIcons::normalizedKeyword(std::string_view word) {
  return std::string(trimmed(searchFold(word), isTrimmed));
}

std::string TagIcons::suggestedSymbol(std::string_view tagPath) {
  return catalogue().suggestedSymbol(tagPath);
}

std::string TagIcons::icon(std::string_view tagPath, const std::optional<std::string>& chosen) {
  return catalogue().icon(tagPath, chosen);
}

std::vector<std::string> TagIcons::search(std::string_view text) {
  return catalogue().search(text);
}

const TagIconCatalogue& TagIcons::catalogue() {
  // Initialisation of a local static runs once even when several threads arrive together. A failed
  // load is kept as the empty catalogue and not tried again.
  static const TagIconCatalogue instance =
      TagIconCatalogue::load(coreResourceBundle().folder / kFileName);
  return instance;
}

}  // namespace kivo

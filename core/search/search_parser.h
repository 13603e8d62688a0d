#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "search/search_expr.h"

namespace kivo {

// Reads the search query language into a SearchExpr. Never fails: what is not a tag, keyword or
// date is searched as a plain term. `locale` is an ICU locale id ("en_US", "de_DE"); it only
// decides how dates written in the locale's own order are read. Pure and thread-safe.
class SearchParser {
 public:
  SearchParser() = delete;

  static SearchExpr parse(std::string_view query, std::string_view locale);
  static SearchExpr parseExpression(std::string_view query, std::string_view locale);

  // A word with its leading "@"; a `special` expression, or nothing.
  static std::optional<SearchExpr> parseKeyword(std::string_view word, std::string_view locale);
  static std::optional<DateFilter> parseDateFilter(std::string_view text, std::string_view locale);

  // Lower-cased alias (English and the five other languages) to its keyword search; built once.
  static const std::map<std::string, SpecialSearch>& aliasDictionary();

  // Items kept per query; later ones are dropped.
  static constexpr int kItemLimit = 256;
};

// The locale of this process (ICU's default), for callers without one of their own.
std::string currentSearchLocale();

}  // namespace kivo

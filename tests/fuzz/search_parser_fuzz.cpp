// Random and mutated queries: parsing must not crash or hang, and every parsed tree must
// survive its JSON form unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "search/search_expr.h"
#include "search/search_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const char* const kLocales[] = {"en_US", "de_DE", "ja_JP", "ru_RU"};
  std::string_view query(reinterpret_cast<const char*>(data), size);
  const char* locale = kLocales[size % 4];

  kivo::SearchExpr expr = kivo::SearchParser::parse(query, locale);
  kivo::SearchExpr back = kivo::searchExprFromJson(kivo::searchExprToJson(expr), locale);
  if (!(back == expr)) std::abort();

  if (!query.empty() && query.front() == '@') kivo::SearchParser::parseKeyword(query, locale);
  kivo::SearchParser::parseDateFilter(query, locale);
  return 0;
}

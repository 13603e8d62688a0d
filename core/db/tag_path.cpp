/*
 * Normalises a typed tag path and picks the literal form that the note scanners read back as
 * exactly that one tag.
 */
#include "db/tag_path.h"

#include "db/store_error.h"
#include "parser/inline_scanner.h"
#include "parser/scalar_text.h"
#include "parser/tag_scanner.h"

namespace kivo {

std::string normalizedTagPath(std::string_view path) {
  const std::u32string scalars = decodeScalars(path);
  return TagScanner::normalizedPath(scalars, 0, scalars.size());
}

ValidatedTag validatedTag(std::string_view path) {
  const std::string normalized = normalizedTagPath(path);
  if (normalized.empty()) throw StoreError::invalidTag(std::string(path));
  // The plain form is tried first, so the closing # is added only where needed: if `#a b` reads
  // back as `a`, the name differs from `a b` and `#a b#` is tried next.
  for (const std::string& literal : {"#" + normalized, "#" + normalized + "#"}) {
    const std::u32string line = decodeScalars(literal);
    const InlineScan inlineScan = InlineScanner::scan(line, false, false);
    const auto matches = TagScanner::scan(line, inlineScan.mask, false);
    if (matches.size() == 1 && matches[0].name == normalized) return {normalized, literal};
  }
  throw StoreError::invalidTag(std::string(path));
}

}  // namespace kivo

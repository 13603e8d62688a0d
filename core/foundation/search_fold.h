#pragma once

#include <string>
#include <string_view>

namespace kivo {

// The fold of searchable text and of search terms; the indexer and the query side must both
// call this one function so that stored text and terms always meet. Pure ASCII is only
// lower-cased; any other text has case and diacritics folded, without locale.
std::string searchFold(std::string_view text);

// True when some UTF-8 byte is 0x80 or more: the choice between folding and plain lower-casing.
bool containsNonASCII(std::string_view text) noexcept;

}  // namespace kivo

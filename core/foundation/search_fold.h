#pragma once

#include <string>
#include <string_view>

namespace kivo {

// The fold of searchable text and of search terms; the indexer and the query side must both
// call this one function so that stored text and terms always meet. Pure ASCII is only
// lower-cased; any other text has case and diacritics folded, without locale.
std::string searchFold(std::string_view text);

}  // namespace kivo

#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/note.h"
#include "search/search_expr.h"

namespace kivo {

// How many places of a note's text a search query hits; the database decides which notes
// match, this only counts. Overlapping hits of several needles are one place.
struct SearchMatchCounter {
  SearchMatchCounter() = delete;

  struct Needle {
    std::string text;
    bool isPhrase = false;
    std::optional<TagMode> tag;  // withDescendants or exact, for tag needles
    bool operator==(const Needle&) const = default;
  };

  // Adds the needles of the query's non-negated terms, phrases and tags, each kind once per text.
  static void collectNeedles(const SearchExpr& expr, std::vector<Needle>& needles);
  static std::size_t count(const std::vector<Needle>& needles, std::string_view text);
  // `count` of each note's text, in order, spread over a few threads.
  static std::vector<std::size_t> countEach(const std::vector<Needle>& needles,
                                            const std::vector<Note>& notes);
};

}  // namespace kivo

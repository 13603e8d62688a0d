#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/sidebar_scope.h"
#include "db/statement.h"
#include "foundation/timestamp.h"
#include "search/search_expr.h"
#include "store/note_sort.h"
#include "store/workspace.h"

namespace kivo {

// The calendar in which search days start: Gregorian, in one time zone.
struct SearchCalendar {
  std::string timeZone;  // an IANA id such as "Europe/Berlin"; unknown ids read as UTC

  // The process's time zone.
  static SearchCalendar current();
  // The start of the day that holds `now` and the start of the next day, in the database date
  // form: a half-open window that follows the calendar (a daylight-saving day is not 24 hours).
  // When the calendar cannot name the next day, the start plus 24 hours.
  std::pair<std::string, std::string> dayRange(Timestamp now) const;
  bool operator==(const SearchCalendar&) const = default;
};

// A compiled query: joins to put after "FROM note n", a condition to AND with others, and one
// bound value per "?" of the condition, in order. Dates are bound in the database text form.
struct SearchFilter {
  std::string joins;
  std::string predicate;
  std::vector<DatabaseValue> arguments;
  // Whether the predicate reads note_stats s; without it, only note_search_content c need be
  // joined (SearchCompiler::kContentJoin).
  bool readsStats = false;
};

// Turns a SearchExpr into SQL over note n, note_stats s and note_search_content c. User text
// only ever reaches SQL as bound values; full-text values are always one quoted FTS string.
class SearchCompiler {
 public:
  SearchCompiler() = delete;

  enum class TextColumns { all, title, ocr };

  struct Context {
    TextColumns columns = TextColumns::all;
    Timestamp now;
    SearchCalendar calendar;
    std::vector<DatabaseValue> arguments;  // grows as nodes are compiled
    // A tag match as a probe of each note's tags rather than the list of the tag's notes: the
    // same notes, for a statement that walks notes in order instead of starting from the tag.
    bool tagsPerNote = false;
    // The same for a full-text match, probed at the note's row of the index: for a walk that
    // stops at a full page, so that it reads a few entries per note instead of every match.
    bool matchesPerNote = false;
    bool readsStats = false;  // set once a compiled node reads note_stats s
  };

  static constexpr std::string_view kJoins =
      "LEFT JOIN note_stats s ON s.noteId = n.id\n"
      "LEFT JOIN note_search_content c ON c.noteId = n.id";
  // The join of kJoins that a predicate which does not read the statistics needs.
  static constexpr std::string_view kContentJoin =
      "LEFT JOIN note_search_content c ON c.noteId = n.id";

  // With `lookedUp`, the full-text matches in the AND at the root, which the statement also
  // finds through textLookups' conditions, are not matched a second time: each keeps only its
  // value, so the values and their numbers stay those of the plain predicate.
  static SearchFilter compile(const SearchExpr& expr, Timestamp now, const SearchCalendar& calendar,
                              bool tagsPerNote = false, bool lookedUp = false,
                              bool matchesPerNote = false);
  // The keys of the tags (with their subtags) the AND at the root of `expr` requires.
  static std::vector<std::string> requiredTagKeys(const SearchExpr& expr);
  // For each text match in the AND at the root of `expr`, a condition on n.id alone that the
  // compiled predicate implies: the notes whose search content matches, looked up through the
  // same index. Each refers by number ("?7") to the value its match binds in the compiled
  // filter, whose first value is number `firstValue`; none binds anything new.
  struct TextLookup {
    std::string sql;
    // The full-text table it matches ("note_fts" or "note_fts_trigram"); empty for a substring
    // scan.
    std::string_view table;
    std::size_t value = 0;  // the number of its first value
    // The index entries a probe of one note reads: the words or trigrams its match holds.
    std::size_t tokens = 1;
  };
  static std::vector<TextLookup> textLookups(const SearchExpr& expr, Timestamp now,
                                             const SearchCalendar& calendar,
                                             std::size_t firstValue);
  // The SQL of one node; appends its values to context.arguments.
  static std::string compileNode(const SearchExpr& expr, Context& context);
  // Texts to highlight: terms, phrases and "#" + tag names, in order, without repeats; nothing
  // under a not or from a keyword search.
  static std::vector<std::string> highlightTerms(const SearchExpr& expr);
};

}  // namespace kivo

#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "db/sidebar_scope.h"
#include "foundation/timestamp.h"
#include "search/search_compiler.h"
#include "store/workspace.h"

namespace kivo {

// What choosing a quick-open result opens.
struct QuickOpenTarget {
  enum class Kind { note, scope, search, template_ };

  Kind kind = Kind::note;
  std::string text;    // the note or template id, or the search text
  SidebarScope scope;  // for `scope` only

  static QuickOpenTarget note(std::string id) { return {Kind::note, std::move(id), {}}; }
  static QuickOpenTarget scopeOf(SidebarScope scope) { return {Kind::scope, {}, std::move(scope)}; }
  static QuickOpenTarget search(std::string text) { return {Kind::search, std::move(text), {}}; }
  static QuickOpenTarget template_(std::string id) { return {Kind::template_, std::move(id), {}}; }

  friend bool operator==(const QuickOpenTarget& a, const QuickOpenTarget& b) noexcept {
    if (a.kind != b.kind) return false;
    return a.kind == Kind::scope ? a.scope == b.scope : a.text == b.text;
  }
};

struct QuickOpenResult {
  enum class Kind { note, tag, section, search, template_ };

  QuickOpenTarget target;
  Kind kind = Kind::note;
  std::string title;
  std::optional<std::string> detail;
  std::optional<std::string> iconName;
  std::int64_t score = 0;

  bool operator==(const QuickOpenResult&) const = default;
};

// "note", "tag", "section", "search", "template".
std::string_view quickOpenKindRawValue(QuickOpenResult::Kind kind) noexcept;

// The typed text with its prefix read: which list it ranks and the text it ranks with.
struct QuickOpenQuery {
  enum class Kind { notes, tags, locations, templates };

  Kind kind = Kind::notes;
  std::string text;

  static QuickOpenQuery parse(std::string_view text);
  bool operator==(const QuickOpenQuery&) const = default;
};

// Everything quick open can offer, read from one snapshot of the library (QuickOpenIndex) and
// then only ranked in memory. Notes are parallel arrays so that ranking touches a note as an index;
// every search key lives in one flat scalar array. A plain value: copies may go to other threads.
struct QuickOpen {
  // Search keys stored back to back, with a 64-bit mask of each key's scalars (value mod 64)
  // so that a key lacking one of the query's scalars is rejected with one AND.
  struct Corpus {
    std::vector<std::uint32_t> scalars;
    std::vector<std::size_t> starts{0};
    std::vector<std::uint64_t> masks;
    std::size_t maxLength = 0;

    std::size_t count() const noexcept { return masks.size(); }
    void append(std::string_view key);
    // append(searchFold(text)) for an ASCII text, whose fold is its lower case, without making
    // the folded copy.
    void appendAsciiFolded(std::string_view text);
    bool operator==(const Corpus&) const = default;

   private:
    void endKey(std::size_t from, std::uint64_t mask);
  };

  // Results that are not notes; a result owns one or more keys.
  struct Entries {
    std::vector<QuickOpenResult> results;
    Corpus corpus;
    std::vector<std::size_t> owners;

    void add(QuickOpenResult result, const std::vector<std::string>& keys);
    // add(result, {searchFold(text)}), without the list or, for an ASCII text, the folded copy.
    void addFolding(QuickOpenResult result, std::string_view text);
    bool operator==(const Entries&) const = default;
  };

  // One candidate while ranking.
  struct Hit {
    std::size_t index = 0;
    std::int64_t score = 0;
    double modified = 0;  // notes only: the Julian day of the last modification
  };

  // Reusable rows of the fuzzy score, sized once per ranking call.
  class Scratch {
   public:
    explicit Scratch(std::size_t maxLength);

   private:
    friend struct QuickOpen;
    std::size_t width_;
    std::vector<std::int32_t> rows_;
  };

  std::vector<std::string> noteIds;
  std::vector<std::string> noteTitles;
  std::vector<double> noteModified;
  std::vector<bool> noteArchived;
  std::vector<std::int64_t> noteBaseScores;
  Corpus noteCorpus;
  std::vector<std::size_t> inNotesByRecency;
  std::vector<std::size_t> archivedByRecency;
  Entries tags;
  Entries locations;
  Entries templates;

  // The keys of a section or keyword-search word: the word, then its keyword aliases sorted.
  static std::vector<std::string> entryKeys(std::string_view word, std::string_view locale);

  // Ranks the typed text; at most `limit` results. Pure.
  std::vector<QuickOpenResult> search(std::string_view text, std::int64_t limit,
                                      std::string_view locale) const;
  std::vector<QuickOpenResult> searchNotes(std::string_view text, std::int64_t limit) const;
  static std::vector<QuickOpenResult> searchEntries(const Entries& entries, std::string_view text,
                                                    std::int64_t limit);
  // The "Search for “@…”" entry for the text after "@", unless a listed entry offers it.
  static std::optional<QuickOpenResult> searchForEntry(std::string_view text,
                                                       std::string_view locale);

  // The fuzzy score of `query` in `key`: nothing unless the query is a subsequence of the key.
  // `scratch` must have been made for a maxLength of at least the key's length.
  static std::optional<std::int64_t> fuzzyScore(std::u32string_view query, std::u32string_view key,
                                                Scratch& scratch);
  static std::optional<std::int64_t> fuzzyScore(const std::uint32_t* query, std::size_t m,
                                                const std::uint32_t* key, std::size_t n,
                                                Scratch& scratch);
  // Whether note hit `a` ranks before `b`: score, then recency, then title descending.
  bool compareHits(const Hit& a, const Hit& b) const;
  static std::string removeWhitespace(std::string_view text);
};

}  // namespace kivo

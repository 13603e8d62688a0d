#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "automation/service/note_record.h"
#include "automation/service/note_scope.h"
#include "automation/text/sort_spec.h"
#include "db/connection.h"

namespace kivo {

struct SearchFilter;

// The filter of a note listing (the tool's list and search, the assistant's list_notes and
// search_notes): live rows of a location, narrowed by a tag, the scope and a compiled query.
// SQL is fixed text around the note alias "n"; every user value is a bound argument, save the
// page's limit and offset, integers formatted here.
class NoteFilter {
 public:
  explicit NoteFilter(LocationFilter location);

  void add(std::string term, std::vector<DatabaseValue> values = {});
  // Notes carrying the tag a user's filter text names, or one nested below it; nothing for a
  // text that names no tag.
  void addTag(const std::optional<std::string>& text);
  void addScope(const NoteScope& scope);
  // The query's joins and its predicate.
  void addQuery(const SearchFilter& query);

  // "FROM note n <joins> WHERE <terms>".
  std::string fromClause() const;
  // Every note the filter admits, paging ignored; a missing row counts as 0.
  std::int64_t count(Connection& connection) const;
  // The page of notes in the sort's order: "SELECT n.* …"; no limit reads to the end.
  Statement page(Connection& connection, const SortSpec& sort, std::optional<std::int64_t> limit,
                 std::int64_t offset) const;

 private:
  std::vector<std::string> terms_;
  std::vector<DatabaseValue> arguments_;
  std::string joins_;
};

// Display paths of the tags carried by an active note inside the scope (ancestors included,
// through the note-to-tag rows), ordered by display path.
std::vector<std::string> activeTagPaths(const NoteScope& scope, Connection& connection);
// The global pin first when an active note inside the scope has it, then the tags that such
// notes are pinned in, by path key.
std::vector<NoteRecord::Pin> pinScopes(const NoteScope& scope, Connection& connection);

}  // namespace kivo

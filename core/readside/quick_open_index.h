#pragma once

#include <optional>
#include <string_view>

#include "db/connection.h"
#include "foundation/timestamp.h"
#include "readside/library_snapshot.h"
#include "search/quick_open.h"
#include "search/search_compiler.h"
#include "store/workspace.h"

namespace kivo {

// Reads what quick open offers: notes, the tag tree, sections with something in them, keyword
// searches and templates.
struct QuickOpenIndex {
  QuickOpenIndex() = delete;

  // Reads every candidate inside the caller's read. `locale` is the user's, for keyword aliases.
  // `tagTree`, when given, is the tag tree of the same workspace the caller already holds (a
  // window's sidebar): its tags are offered instead of reading them again; their counts are not
  // used. Throws the database error; no partial index is returned.
  static QuickOpen build(Connection& connection, Timestamp now, const SearchCalendar& calendar,
                         const std::optional<Workspace>& workspace, std::string_view locale,
                         const std::vector<TagNode>* tagTree = nullptr);

  // The folded title the indexer kept for a note (bound: its id). The planner would take the
  // unique index of the ids and then read the row.
  static constexpr const char* kFoldedTitleSQL =
      "SELECT title FROM note_search_content INDEXED BY note_search_content_on_title\n"
      "WHERE noteId = ?";
};

}  // namespace kivo

#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/capture_source.h"
#include "db/app_database.h"
#include "db/connection.h"
#include "db/observation_token.h"
#include "db/sidebar_scope.h"
#include "foundation/main_executor.h"
#include "foundation/timestamp.h"
#include "parser/note_type.h"
#include "readside/library_row_pages.h"
#include "readside/library_snapshot.h"
#include "search/search_compiler.h"
#include "store/note_sort.h"
#include "store/workspace.h"

namespace kivo {

// A scope as SQL over note n (with note_stats s joined): which notes it shows, and which of
// them count as pinned there. Arguments bind positionally, in the order the texts occur.
struct ScopeCondition {
  std::string pinnedExpression;
  std::vector<DatabaseValue> pinnedArguments;
  std::string condition;
  std::vector<DatabaseValue> arguments;
};

// A statement of the read side with its values, in placeholder order.
struct ReadStatement {
  std::string sql;
  std::vector<DatabaseValue> arguments;
};

// One page of the note list's search, with the texts the list and the editor highlight.
struct SearchResult {
  std::vector<NoteListItem> items;
  std::vector<std::string> terms;
  bool operator==(const SearchResult&) const = default;
};

// Note ids from `from` (inclusive) to `to` (exclusive), in text order; either open.
struct IdRange {
  std::optional<std::string> from;
  std::optional<std::string> to;
};

// The read side of the library: note lists, search pages, sidebar counts, the tag tree and the
// window snapshot. Every read is one statement (the snapshot: a few) on a connection the caller
// opened for reading; nothing is written or cached. Database errors are thrown unchanged.
struct LibraryQueries {
  LibraryQueries() = delete;

  // The current date and calendar fix `today`; no clock is read here.
  static ScopeCondition scopeCondition(const SidebarScope& scope, Timestamp now,
                                       const SearchCalendar& calendar);
  // The key under which a tag path is stored, so "Work//Projects" finds #work/projects.
  static std::string tagKey(std::string_view path);
  // ANDs the workspace's condition onto the scope's; its key binds after the scope's arguments.
  static void restrictToWorkspace(ScopeCondition& scope, const std::optional<Workspace>& workspace);
  // "SELECT <the list columns> FROM note n" with the given pinned expression as `isPinned`.
  static std::string selectClause(std::string_view pinnedExpression);
  // Pinned rows first, then the sort, then the identifier: a total order, stable between reads.
  static std::string orderClause(NoteSort sort);

  // The statement of `notes`: its list columns, scope condition and order, with its values.
  static ReadStatement listStatement(const SidebarScope& scope, NoteSort sort,
                                     const std::optional<Workspace>& workspace, Timestamp now,
                                     const SearchCalendar& calendar);
  // The whole list of a scope.
  static std::vector<NoteListItem> notes(const SidebarScope& scope, NoteSort sort,
                                         const std::optional<Workspace>& workspace, Timestamp now,
                                         const SearchCalendar& calendar, Connection& connection);
  // One row, for a note in `notes` or `archive`; nothing for a trashed, deleted or missing one.
  // Its `isPinned` is the global pin.
  static std::optional<NoteListItem> item(const std::string& id, Connection& connection);
  // A page of the notes of the scope that match the query. Without a limit, every match.
  static SearchResult search(std::string_view query, const SidebarScope& scope, NoteSort sort,
                             const std::optional<Workspace>& workspace, Timestamp now,
                             const SearchCalendar& calendar, std::string_view locale,
                             std::optional<std::int64_t> limit, std::int64_t offset,
                             Connection& connection);
  // One page of search results: the note-list columns of the matching notes of a scope (and
  // workspace), in the list order of `sort`. A negative offset reads as 0; no limit reads all.
  struct PageStatement {
    std::string sql;
    std::vector<DatabaseValue> arguments;
    // The statement leaves the attachment columns empty (it joins no statistics), and
    // fetchPage fills them for the page's rows alone.
    bool attachmentsApart = false;
  };
  // How a page finds its notes: from the list of matches, sorted (the default), or by walking
  // the scope's notes in list order until the page is full, which only pays when matches are
  // common. Both give the same rows in the same order.
  enum class PagePlan { fromMatches, inListOrder };
  // A full-text match read whole: its search rowids in ascending order; nullopt where the match
  // was not read.
  using ListedMatch = std::optional<std::vector<std::int64_t>>;
  static PageStatement pageStatement(const SearchExpr& expr, const SidebarScope& scope,
                                     NoteSort sort, const std::optional<Workspace>& workspace,
                                     Timestamp now, const SearchCalendar& calendar,
                                     std::optional<std::int64_t> limit, std::int64_t offset,
                                     PagePlan plan = PagePlan::fromMatches,
                                     const std::vector<ListedMatch>& matches = {});
  // inListOrder when every full-text match the page's statement requires has so many notes
  // that walking the list fills the page sooner than sorting the matches: at least the square
  // root of (offset + limit) times the number of notes, counted without reading further.
  // With `matches`, the full-text matches it read whole while choosing, in the order of
  // SearchCompiler::textLookups, which pageStatement then looks up instead of matching again.
  static PagePlan pagePlan(const SearchExpr& expr, Timestamp now, const SearchCalendar& calendar,
                           std::optional<std::int64_t> limit, std::int64_t offset,
                           Connection& connection, std::vector<ListedMatch>* matches = nullptr);
  // The rows of a page statement with every list column.
  static std::vector<NoteListItem> fetchPage(Connection& connection, const PageStatement& page);
  // Runs a statement whose columns are the list columns and decodes its rows in order.
  static std::vector<NoteListItem> fetchItems(Connection& connection, std::string_view sql,
                                              const std::vector<DatabaseValue>& arguments);

  // The statements of `counts`: one row for each note of the workspace with the columns it is
  // counted by, in id order, and the ids, in the same order, of the notes that carry the
  // template tag, are pinned to a tag, have open to-dos and have a tag row other than a direct
  // note-type tag. Then the tag statement of `tagTree`.
  // With a range, each reads only the notes whose ids fall in it.
  static ReadStatement countsStatement(const std::optional<Workspace>& workspace,
                                       const IdRange& range = {});
  static std::vector<ReadStatement> countMembersStatements(
      const std::optional<Workspace>& workspace, const IdRange& range = {});
  static ReadStatement tagTreeStatement(const std::optional<Workspace>& workspace);
  // Inside a workspace, the tag id of every tag row of each of its notes in Notes: what
  // `tagTree` counts there, tag by tag, in place of the counts of tagTreeStatement.
  static ReadStatement workspaceTagRowsStatement(const Workspace& workspace);
  // The number of notes of every fixed section, in one pass over the notes.
  static SidebarCounts counts(const std::optional<Workspace>& workspace, Timestamp now,
                              const SearchCalendar& calendar, Connection& connection,
                              const IdRange& range = {});
  // The same counts, read by ranges of note ids at once on other readers of the pool pinned to
  // the snapshot of the read that `connection` serves; read as `counts` does when no reader is
  // free or `connection` serves no such read.
  static SidebarCounts parallelCounts(const std::optional<Workspace>& workspace, Timestamp now,
                                      const SearchCalendar& calendar, Connection& connection);
  // Bounds that split the ids from `first` to `last` into about `parts` ranges: ascending,
  // each above `first` and at most `last`.
  static std::vector<std::string> idBounds(std::string_view first, std::string_view last,
                                           std::size_t parts);
  // The root tags with their subtrees, siblings in natural order.
  static std::vector<TagNode> tagTree(const std::optional<Workspace>& workspace,
                                      Connection& connection);
  // The tree of tagTree where a tag with notes counts 1 instead of its notes: its shape, for a
  // list of the tags that shows no counts.
  static std::vector<TagNode> tagTreeShape(const std::optional<Workspace>& workspace,
                                           Connection& connection);
  // The tree of the rows of a tag statement whose columns are those of tagTreeStatement.
  static std::vector<TagNode> tagTreeFrom(const ReadStatement& tags,
                                          const std::optional<Workspace>& workspace,
                                          Connection& connection);
  // Sorts siblings by name in natural order; equal names by key.
  static void sortTagNodes(std::vector<TagNode>& nodes);
  // Everything one library window shows. Run it inside one read so that its parts agree.
  static LibrarySnapshot snapshot(const SidebarScope& scope,
                                  const std::optional<Workspace>& workspace, Timestamp now,
                                  const SearchCalendar& calendar, Connection& connection);

  using DateSource = std::function<Timestamp()>;
  // Delivers the snapshot before returning, then again on `main` after every committed write
  // through `database` to a table it read, unless the new snapshot equals the last one. The
  // date is taken from `dateSource` at every fetch, on the fetching thread.
  static ObservationToken observeSnapshot(const SidebarScope& scope,
                                          const std::optional<Workspace>& workspace,
                                          const AppDatabase& database,
                                          const SearchCalendar& calendar, DateSource dateSource,
                                          MainExecutor& main,
                                          std::function<void(std::exception_ptr)> onError,
                                          std::function<void(const LibrarySnapshot&)> onChange);

  // The keys of the rows of `notes`, in its order, without their texts: one statement.
  static ReadStatement keysStatement(const SidebarScope& scope, NoteSort sort,
                                     const std::optional<Workspace>& workspace, Timestamp now,
                                     const SearchCalendar& calendar);
  static std::vector<NoteListKey> listKeys(const SidebarScope& scope, NoteSort sort,
                                           const std::optional<Workspace>& workspace, Timestamp now,
                                           const SearchCalendar& calendar, Connection& connection);
  // The rows of the given notes in the order of `ids`, with the global pin; ids of notes that
  // are gone are left out. One statement, the ids bound as one value.
  static std::vector<NoteListItem> itemsByIds(const std::vector<std::string>& ids,
                                              Connection& connection);
  // `snapshot` with the keys in place of the rows (or only one part of it; the other part keeps
  // its defaults), and its observation as observeSnapshot's, which hands over the snapshot it
  // read: a list of 100,000 keys is some 12 MB, not copied again on the window's thread. After a
  // commit the sidebar part is read behind the other observations, the lists among them.
  static LibraryListSnapshot listSnapshot(const SidebarScope& scope,
                                          const std::optional<Workspace>& workspace, Timestamp now,
                                          const SearchCalendar& calendar, Connection& connection,
                                          LibrarySnapshotPart part = LibrarySnapshotPart::whole);
  // The same in a read of `pool`, stamped with the changes the pool had heard of before it:
  // asked before the read's first statement, which takes its snapshot.
  static LibraryListSnapshot stampedListSnapshot(
      const DatabasePool& pool, const SidebarScope& scope,
      const std::optional<Workspace>& workspace, Timestamp now, const SearchCalendar& calendar,
      Connection& connection, LibrarySnapshotPart part = LibrarySnapshotPart::whole);
  // With `known`, a snapshot of the same scope, workspace and part read earlier by such an
  // observation: when the pool has heard of no change since to a table it read, the observation
  // starts from it instead of reading (never for Today, whose keys follow the day).
  static ObservationToken observeListSnapshot(
      const SidebarScope& scope, const std::optional<Workspace>& workspace,
      const AppDatabase& database, const SearchCalendar& calendar, DateSource dateSource,
      LibrarySnapshotPart part, MainExecutor& main, std::function<void(std::exception_ptr)> onError,
      std::function<void(const std::shared_ptr<const LibraryListSnapshot>&)> onChange,
      std::shared_ptr<const LibraryListSnapshot> known = nullptr);
};

}  // namespace kivo

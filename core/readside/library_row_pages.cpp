#include "readside/library_row_pages.h"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <string_view>
#include <utility>

#include "db/database_observation.h"
#include "readside/list_dates.h"
#include "readside/library_queries.h"
#include "readside/sidebar_fill.h"
#include "store/setting_key.h"

namespace kivo {
namespace {

constexpr const char* kKeysHead =
    "SELECT n.id, n.modifiedAt, n.createdAt, n.revision, n.isLocked, n.isReadOnly, n.noteType,\n"
    "       (";
constexpr const char* kKeysTail = ") AS isPinned\nFROM note n";
// Only the to-do list's condition reads the statistics; every other list's keys come from the
// note indexes alone.
constexpr const char* kKeysStatsJoin = " LEFT JOIN note_stats s ON s.noteId = n.id";

// The list columns of LibraryQueries::fetchItems, in the order of the bound id array.
constexpr const char* kRowsByIds =
    "SELECT n.id, n.title, n.subtitle, n.modifiedAt, n.createdAt, n.isLocked, n.isReadOnly,\n"
    "       COALESCE(s.hasImages OR s.hasFiles, 0) AS hasAttachments, s.firstImage,\n"
    "       n.isPinnedGlobal, n.captureSource, n.noteType\n"
    "FROM json_each(?) j JOIN note n ON n.id = j.value\n"
    "LEFT JOIN note_stats s ON s.noteId = n.id\n"
    "ORDER BY j.key";

}  // namespace

NoteListItem listRow(const NoteListKey& key, const NoteListItem& texts) {
  NoteListItem row = texts;
  row.id = key.id;
  row.modifiedAt = key.modifiedAt;
  row.createdAt = key.createdAt;
  row.isPinned = key.isPinned;
  row.isLocked = key.isLocked;
  row.isReadOnly = key.isReadOnly;
  row.noteType = key.noteType;
  return row;
}

ReadStatement LibraryQueries::keysStatement(const SidebarScope& scope, NoteSort sort,
                                           const std::optional<Workspace>& workspace,
                                           Timestamp now, const SearchCalendar& calendar) {
  ScopeCondition c = scopeCondition(scope, now, calendar);
  restrictToWorkspace(c, workspace);
  const char* join = scope.kind == SidebarScope::Kind::todo ? kKeysStatsJoin : "";
  ReadStatement keys{kKeysHead + c.pinnedExpression + kKeysTail + join + "\nWHERE " +
                         c.condition + orderClause(sort),
                     std::move(c.pinnedArguments)};
  keys.arguments.insert(keys.arguments.end(), c.arguments.begin(), c.arguments.end());
  return keys;
}

std::vector<NoteListKey> LibraryQueries::listKeys(const SidebarScope& scope, NoteSort sort,
                                                  const std::optional<Workspace>& workspace,
                                                  Timestamp now, const SearchCalendar& calendar,
                                                  Connection& connection) {
  const ReadStatement read = keysStatement(scope, sort, workspace, now, calendar);
  auto statement = connection.prepare(read.sql);
  statement.bindValues(read.arguments);
  std::vector<NoteListKey> keys;
  // The dates as the full list reads them; a text in the stored form whose day the row before
  // shares is not parsed again, and a note never edited has both dates in one text. Each column
  // is asked its type before its text (which would convert a number) and its text once.
  list_dates::DateReader modifiedDates, createdDates;
  sqlite3_stmt* row = statement.handle();
  // A list's keys are read for every note it holds: each column is taken once as its value,
  // whose type, text and number are then read without the statement's per-call checks. The
  // values are used only here, on the thread that steps the statement, before the next step.
  const auto value = [&](int column) { return sqlite3_column_value(row, column); };
  const auto text = [](sqlite3_value* v) {
    const auto* data = reinterpret_cast<const char*>(sqlite3_value_text(v));
    return data == nullptr ? std::string_view()
                           : std::string_view(data, static_cast<std::size_t>(sqlite3_value_bytes(v)));
  };
  while (statement.step()) {
    NoteListKey& key = keys.emplace_back();
    key.id = text(value(0));
    sqlite3_value* const modifiedValue = value(1);
    const bool modifiedIsText = sqlite3_value_type(modifiedValue) == SQLITE_TEXT;
    std::string_view modified;
    if (modifiedIsText) {
      modified = text(modifiedValue);
      key.modifiedAt =
          modifiedDates.read(statement, 1, modified.data(), static_cast<int>(modified.size()));
    } else {
      key.modifiedAt = list_dates::dateColumn(statement, 1);
    }
    sqlite3_value* const createdValue = value(2);
    const bool createdIsText = sqlite3_value_type(createdValue) == SQLITE_TEXT;
    const std::string_view created = createdIsText ? text(createdValue) : std::string_view();
    const bool sameText =
        createdIsText &&
        (modifiedIsText ? modified == created
                        : statement.isText(1) && statement.columnTextView(1) == created);
    if (sameText) {
      key.createdAt = key.modifiedAt;
    } else if (createdIsText) {
      key.createdAt =
          createdDates.read(statement, 2, created.data(), static_cast<int>(created.size()));
    } else {
      key.createdAt = list_dates::dateColumn(statement, 2);
    }
    key.revision = sqlite3_value_int64(value(3));
    key.isLocked = sqlite3_value_int64(value(4)) != 0;
    key.isReadOnly = sqlite3_value_int64(value(5)) != 0;
    sqlite3_value* const type = value(6);
    if (sqlite3_value_type(type) != SQLITE_NULL) key.noteType = noteTypeFromRawValue(text(type));
    key.isPinned = sqlite3_value_int64(value(7)) != 0;
  }
  return keys;
}

std::vector<NoteListItem> LibraryQueries::itemsByIds(const std::vector<std::string>& ids,
                                                     Connection& connection) {
  if (ids.empty()) return {};
  return fetchItems(connection, kRowsByIds, {nlohmann::json(ids).dump()});
}

LibraryListSnapshot LibraryQueries::listSnapshot(const SidebarScope& scope,
                                                 const std::optional<Workspace>& workspace,
                                                 Timestamp now, const SearchCalendar& calendar,
                                                 Connection& connection, LibrarySnapshotPart part) {
  LibraryListSnapshot snapshot;
  if (part != LibrarySnapshotPart::sidebar) {
    snapshot.sort = SettingKeys::noteSort.read(connection);
    snapshot.keys = listKeys(scope, snapshot.sort, workspace, now, calendar, connection);
  }
  if (part != LibrarySnapshotPart::list) {
    fillSidebar(snapshot, workspace, now, calendar, connection);
  }
  return snapshot;
}

LibraryListSnapshot LibraryQueries::stampedListSnapshot(
    const DatabasePool& pool, const SidebarScope& scope, const std::optional<Workspace>& workspace,
    Timestamp now, const SearchCalendar& calendar, Connection& connection,
    LibrarySnapshotPart part) {
  const std::uint64_t heard = pool.changesHeard();
  LibraryListSnapshot snapshot = listSnapshot(scope, workspace, now, calendar, connection, part);
  snapshot.changesHeardBefore = heard;
  if (const TableSet* tables = connection.trackedReads()) snapshot.tablesRead = *tables;
  return snapshot;
}

ObservationToken LibraryQueries::observeListSnapshot(
    const SidebarScope& scope, const std::optional<Workspace>& workspace,
    const AppDatabase& database, const SearchCalendar& calendar, DateSource dateSource,
    LibrarySnapshotPart part, MainExecutor& main, std::function<void(std::exception_ptr)> onError,
    std::function<void(const std::shared_ptr<const LibraryListSnapshot>&)> onChange,
    std::shared_ptr<const LibraryListSnapshot> known) {
  // The pool runs every fetch of its observations, so it outlives them.
  const DatabasePool* pool = database.pool().get();
  DatabaseObservation<LibraryListSnapshot> observation(
      [scope, workspace, calendar, part, pool, dateSource = std::move(dateSource)](Connection& c) {
        return stampedListSnapshot(*pool, scope, workspace, dateSource(), calendar, c, part);
      });
  observation.removeDuplicates();
  // A window's new list after a write comes before the counts beside it, also when its list's
  // observation started after them (a change of scope keeps the sidebar's).
  if (part == LibrarySnapshotPart::sidebar) observation.behindOthers();
  // Today's keys depend on the day as well.
  if (known && known->tablesRead && scope.kind != SidebarScope::Kind::today) {
    const std::shared_ptr<const LibraryListSnapshot> value = known;
    observation.startingFrom(std::move(known), *value->tablesRead, [pool, value] {
      return !pool->heardChangesTo(*value->tablesRead, value->changesHeardBefore);
    });
  }
  return database.observeSharing(observation, main, std::move(onChange), std::move(onError));
}

}  // namespace kivo

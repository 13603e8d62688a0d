#include "readside/library_row_pages.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "db/database_observation.h"
#include "readside/library_queries.h"
#include "readside/sidebar_fill.h"
#include "store/setting_key.h"

namespace kivo {
namespace {

constexpr const char* kKeysHead =
    "SELECT n.id, n.modifiedAt, n.createdAt, n.revision, n.isLocked, n.isReadOnly, n.noteType,\n"
    "       (";
constexpr const char* kKeysTail =
    ") AS isPinned\nFROM note n LEFT JOIN note_stats s ON s.noteId = n.id\nWHERE ";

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

std::vector<NoteListKey> LibraryQueries::listKeys(const SidebarScope& scope, NoteSort sort,
                                                  const std::optional<Workspace>& workspace,
                                                  Timestamp now, const SearchCalendar& calendar,
                                                  Connection& connection) {
  ScopeCondition c = scopeCondition(scope, now, calendar);
  restrictToWorkspace(c, workspace);
  auto statement = connection.prepare(kKeysHead + c.pinnedExpression + kKeysTail + c.condition +
                                      orderClause(sort));
  std::vector<DatabaseValue> arguments = std::move(c.pinnedArguments);
  arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
  statement.bindValues(arguments);
  std::vector<NoteListKey> keys;
  while (statement.step()) {
    NoteListKey& key = keys.emplace_back();
    key.id = statement.columnText(0);
    key.modifiedAt = statement.columnTimestamp(1);
    key.createdAt = statement.columnTimestamp(2);
    key.revision = statement.columnInt64(3);
    key.isLocked = statement.columnBool(4);
    key.isReadOnly = statement.columnBool(5);
    if (!statement.isNull(6)) key.noteType = noteTypeFromRawValue(statement.columnTextView(6));
    key.isPinned = statement.columnBool(7);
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

ObservationToken LibraryQueries::observeListSnapshot(
    const SidebarScope& scope, const std::optional<Workspace>& workspace,
    const AppDatabase& database, const SearchCalendar& calendar, DateSource dateSource,
    LibrarySnapshotPart part, MainExecutor& main, std::function<void(std::exception_ptr)> onError,
    std::function<void(const LibraryListSnapshot&)> onChange) {
  DatabaseObservation<LibraryListSnapshot> observation(
      [scope, workspace, calendar, part, dateSource = std::move(dateSource)](Connection& c) {
        return listSnapshot(scope, workspace, dateSource(), calendar, c, part);
      });
  observation.removeDuplicates();
  return database.observe(observation, main, std::move(onChange), std::move(onError));
}

}  // namespace kivo

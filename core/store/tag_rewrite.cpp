#include "store/tag_rewrite.h"

#include <algorithm>

#include "db/note_indexer.h"
#include "store/note_rows.h"
#include "store/note_store.h"
#include "store/search_purge.h"
#include "store/tag_text.h"

namespace kivo {
namespace {

bool inAnySubtree(const std::string& key, const std::vector<std::string>& roots) {
  return std::any_of(roots.begin(), roots.end(),
                     [&](const std::string& root) { return isInTagSubtree(key, root); });
}

std::vector<TagRewriteResult::TagRowState> rowsInSubtrees(
    const std::vector<TagRewriteResult::TagRowState>& rows, const std::vector<std::string>& keys) {
  std::vector<TagRewriteResult::TagRowState> kept;
  for (const auto& row : rows)
    if (inAnySubtree(row.key, keys)) kept.push_back(row);
  return kept;
}

}  // namespace

std::vector<TagRewriteResult::TagRowState> tagRowStates(Connection& connection) {
  auto statement = connection.prepare(
      "SELECT pathKey, displayPath, iconName, isPinned,\n"
      "       EXISTS (SELECT 1 FROM note_tag nt WHERE nt.tagId = tag.id) AS hadNotes\n"
      "FROM tag ORDER BY pathKey");
  std::vector<TagRewriteResult::TagRowState> rows;
  while (statement.step())
    rows.push_back({statement.columnText(0), statement.columnText(1),
                    statement.column<std::optional<std::string>>(2), statement.columnBool(3),
                    statement.columnBool(4)});
  return rows;
}

TagRewriteResult tagRewriteBaseline(const std::vector<std::string>& keys,
                                    const std::vector<TagRewriteResult::TagRowState>& rows,
                                    Connection& connection) {
  TagRewriteResult result;
  result.subtreeKeys = keys;
  result.previousTagRows = rowsInSubtrees(rows, keys);
  for (auto& row : Workspace::allRows(keys, connection))
    if (inAnySubtree(row.key, keys)) result.previousWorkspaceRows.push_back(std::move(row));
  auto pins = connection.prepare(
      "SELECT p.noteId, t.pathKey FROM note_pin p JOIN tag t ON t.id = p.tagId "
      "ORDER BY p.noteId, t.pathKey");
  while (pins.step()) {
    std::string key = pins.columnText(1);
    if (inAnySubtree(key, keys)) result.previousNotePins.push_back({pins.columnText(0), key});
  }
  return result;
}

NotesCarryingTag notesCarryingTag(const std::string& key, Connection& connection) {
  NotesCarryingTag carrying;
  for (Note& note :
       Note::fetchAll(connection,
                      "SELECT n.* FROM note n\n"
                      "WHERE EXISTS (SELECT 1 FROM note_tag nt JOIN tag t ON t.id = nt.tagId\n"
                      "              WHERE nt.noteId = n.id AND t.pathKey = ?)\n"
                      "ORDER BY n.id",
                      {key})) {
    if (note.isLocked) {
      carrying.locked.push_back(note.id);
    } else if (note.isReadOnly) {
      carrying.readOnly.push_back(note.id);
    } else {
      carrying.editable.push_back(std::move(note));
    }
  }
  return carrying;
}

void storeRewrittenText(Connection& connection, const Note& note, const std::string& text,
                        Timestamp date, bool keepModifiedAt, TagRewriteResult& result) {
  const Note stored =
      NoteRows::writeText(connection, note.id, text, note.revision, date, keepModifiedAt);
  result.changedNoteIds.push_back(note.id);
  result.previousTexts[note.id] = note.text;
  result.rewrittenTexts[note.id] = stored.text;
}

void rewriteKeepingWords(Connection& connection, const std::function<void()>& rewrite) {
  SearchPurge::withoutSecureDelete(connection, [&] {
    NoteIndexer::UnusedTagsKept keep(connection);
    NoteIndexer::SearchContentBatch batch(connection);
    rewrite();
    batch.apply();
  });
}

void tagRewriteDidChange(Connection& connection, TagRewriteResult& result) {
  if (!result.changedNoteIds.empty()) {
    result.didChange = true;
    return;
  }
  const auto now = rowsInSubtrees(tagRowStates(connection), result.subtreeKeys);
  auto sameVisibleState = [](const TagRewriteResult::TagRowState& a,
                             const TagRewriteResult::TagRowState& b) {
    return a.key == b.key && a.displayPath == b.displayPath && a.iconName == b.iconName &&
           a.isPinned == b.isPinned;
  };
  result.didChange = !std::equal(now.begin(), now.end(), result.previousTagRows.begin(),
                                 result.previousTagRows.end(), sameVisibleState);
}

}  // namespace kivo

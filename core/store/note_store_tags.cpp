// The tag operations of the note store: rename, move and delete across all notes, removing
// tags from notes, icons, pins, counts, note types and workspace use.
#include <algorithm>
#include <chrono>
#include <functional>
#include <set>

#include "db/note_indexer.h"
#include "foundation/canonical_key.h"
#include "foundation/text_normalization.h"
#include "foundation/uuid_v7.h"
#include "parser/note_parser.h"
#include "store/note_rows.h"
#include "store/note_store.h"
#include "store/search_purge.h"
#include "store/tag_rewrite.h"
#include "store/tag_text.h"

namespace kivo {
namespace {

constexpr const char* kTagExistsSQL = "SELECT EXISTS (SELECT 1 FROM tag WHERE pathKey = ?)";
constexpr const char* kUpsertTagSQL =
    "INSERT INTO tag (id, pathKey, displayPath) VALUES (?, ?, ?)\n"
    "ON CONFLICT(pathKey) DO UPDATE SET displayPath = excluded.displayPath";
constexpr const char* kMergeTagStateSQL =
    "UPDATE tag SET iconName = COALESCE(iconName, ?), isPinned = isPinned OR ? WHERE pathKey = ?";
constexpr const char* kClearTagStateSQL =
    "UPDATE tag SET iconName = NULL, isPinned = 0 WHERE pathKey = ?";
constexpr const char* kMoveWorkspaceSQL =
    "INSERT INTO workspace (pathKey, displayPath, lastUsedAt) VALUES (?, ?, ?)\n"
    "ON CONFLICT(pathKey) DO UPDATE SET displayPath = excluded.displayPath,\n"
    "    lastUsedAt = MAX(lastUsedAt, excluded.lastUsedAt)";
constexpr const char* kDeleteWorkspaceSQL = "DELETE FROM workspace WHERE pathKey = ?";
constexpr const char* kRestorePinSQL =
    "INSERT OR IGNORE INTO note_pin (noteId, tagId)\n"
    "SELECT nt.noteId, nt.tagId FROM note_tag nt JOIN tag t ON t.id = nt.tagId\n"
    "WHERE nt.noteId = ? AND t.pathKey = ?";
constexpr const char* kSetIconSQL = "UPDATE tag SET iconName = ? WHERE pathKey = ?";
constexpr const char* kSetPinnedSQL = "UPDATE tag SET isPinned = ? WHERE pathKey = ?";
constexpr const char* kTagNoteCountSQL =
    "SELECT COUNT(DISTINCT n.id) FROM note n\n"
    "JOIN note_tag nt ON nt.noteId = n.id JOIN tag t ON t.id = nt.tagId\n"
    "WHERE t.pathKey = ? AND n.location != 'trash' AND NOT n.isLocked AND NOT n.isReadOnly";

std::vector<TagRewriteResult::TagRowState> rowsInSubtree(
    const std::vector<TagRewriteResult::TagRowState>& rows, const std::string& key) {
  std::vector<TagRewriteResult::TagRowState> kept;
  for (const auto& row : rows)
    if (isInTagSubtree(row.key, key)) kept.push_back(row);
  return kept;
}

}  // namespace

TagRewriteResult TagRewrites::renameTag(const NoteStore& store, const std::string& path,
                                        const std::string& target, Timestamp date,
                                        bool keepModifiedAt) {
  const ValidatedTag to = validatedTag(target);
  if (noteTypeFromTag(to.path)) throw StoreError::reservedTagName(target);
  if (isTagIntoOwnSubtree(path, target)) throw StoreError::tagIntoOwnSubtree(path, target);
  const std::string from = normalizedTagPath(path);
  const TagMove move = TagMove::of(from, to.path);
  const std::string& oldKey = move.key;
  const std::string newKey = CanonicalKey::make(to.path);

  return store.write([&](Connection& connection) {
    const auto rows = tagRowStates(connection);
    const auto subtree = rowsInSubtree(rows, oldKey);
    if (from.empty() || subtree.empty()) throw StoreError::tagNotFound(path);
    if (to.path == from) return TagRewriteResult{};

    TagRewriteResult result = tagRewriteBaseline({oldKey, newKey}, rows, connection);
    NotesCarryingTag carrying = notesCarryingTag(oldKey, connection);
    result.skippedLocked = std::move(carrying.locked);
    result.skippedReadOnly = std::move(carrying.readOnly);
    // Skipped notes still carry the old tag, so its rows and state stay for them.
    const bool notesKept = !result.skippedLocked.empty() || !result.skippedReadOnly.empty();

    const TagMapping mapping = [&](const std::string& name) { return move.movedPath(name); };
    // Tags left unused go once, below.
    rewriteKeepingWords(connection, [&] {
      for (const Note& note : carrying.editable)
        if (auto text = textRenamingTags(note.text, mapping))
          storeRewrittenText(connection, note, *text, date, keepModifiedAt, result);
    });

    for (const auto& row : subtree) {
      const std::optional<std::string> moved = move.movedPath(row.displayPath);
      if (!moved) continue;
      const std::string movedKey = CanonicalKey::make(*moved);
      // Only root tags stay pinned.
      const bool keepPin = row.isPinned && moved->find('/') == std::string::npos;
      const bool exists = connection.selectOne<bool>(kTagExistsSQL, movedKey).value_or(false);
      if (exists || keepPin || row.iconName) {
        connection.execute(kUpsertTagSQL, newUUIDv7(std::chrono::system_clock::now()), movedKey,
                           *moved);
        // A merge target keeps its own icon and is pinned when either tag was.
        connection.execute(kMergeTagStateSQL, row.iconName, keepPin, movedKey);
      }
      if (movedKey != row.key && !notesKept) connection.execute(kClearTagStateSQL, row.key);
    }

    for (const auto& row : result.previousWorkspaceRows) {
      if (!isInTagSubtree(row.key, oldKey)) continue;
      const std::optional<std::string> moved = move.movedPath(row.displayPath);
      if (!moved) continue;
      const std::string movedKey = CanonicalKey::make(*moved);
      connection.execute(kMoveWorkspaceSQL, movedKey, *moved, row.lastUsedAt);
      if (movedKey != row.key && !notesKept) connection.execute(kDeleteWorkspaceSQL, row.key);
    }

    // Re-indexing dropped the rewritten notes' pins on the old tags; pin the moved tags again.
    const std::set<std::string> changed(result.changedNoteIds.begin(), result.changedNoteIds.end());
    for (const auto& pin : result.previousNotePins) {
      if (!changed.count(pin.noteId) || !isInTagSubtree(pin.tagKey, oldKey)) continue;
      const auto row = std::find_if(rows.begin(), rows.end(),
                                    [&](const auto& r) { return r.key == pin.tagKey; });
      if (row == rows.end()) continue;
      const std::optional<std::string> moved = move.movedPath(row->displayPath);
      if (!moved) continue;
      connection.execute(kRestorePinSQL, pin.noteId, CanonicalKey::make(*moved));
    }

    NoteRows::removeUnusedTags(connection);
    tagRewriteDidChange(connection, result);
    return result;
  });
}

TagRewriteResult TagRewrites::deleteTag(const NoteStore& store, const std::string& path,
                                        Timestamp date, bool keepModifiedAt) {
  const std::string key = tagKey(path);
  return store.write([&](Connection& connection) {
    const auto rows = tagRowStates(connection);
    const auto subtree = rowsInSubtree(rows, key);
    if (key.empty() || subtree.empty()) throw StoreError::tagNotFound(path);

    TagRewriteResult result = tagRewriteBaseline({key}, rows, connection);
    NotesCarryingTag carrying = notesCarryingTag(key, connection);
    result.skippedLocked = std::move(carrying.locked);
    result.skippedReadOnly = std::move(carrying.readOnly);
    const bool notesKept = !result.skippedLocked.empty() || !result.skippedReadOnly.empty();

    const TagPredicate inSubtree = [&](const std::string& name) {
      return isInTagSubtree(CanonicalKey::make(name), key);
    };
    rewriteKeepingWords(connection, [&] {
      for (const Note& note : carrying.editable)
        if (auto text = textRemovingTags(note.text, inSubtree))
          storeRewrittenText(connection, note, *text, date, keepModifiedAt, result);
    });

    if (!notesKept)
      for (const auto& row : subtree) connection.execute(kClearTagStateSQL, row.key);
    NoteRows::removeUnusedTags(connection);
    tagRewriteDidChange(connection, result);
    return result;
  });
}

void NoteStore::addTag(const std::string& tag, const std::vector<std::string>& ids,
                       TagPosition position, Timestamp date, bool keepModifiedAt) const {
  addTags({tag}, ids, position, date, keepModifiedAt);
}

void NoteStore::addTags(const std::vector<std::string>& tags, const std::vector<std::string>& ids,
                        TagPosition position, Timestamp date, bool keepModifiedAt) const {
  std::vector<ValidatedTag> validated;
  for (const std::string& tag : tags) validated.push_back(validatedTag(tag));
  write([&](Connection& connection) {
    bool wrote = false;
    // A tagged note keeps every word it had, as a renamed one does: written so, instead of each
    // note paying for every index segment and every tag row; unused tags go once at the end.
    rewriteKeepingWords(connection, [&] {
      for (const std::string& id : NoteRows::distinctIds(ids)) {
        for (const ValidatedTag& tag : validated) {
          const std::optional<Note> note = Note::fetchOne(connection, id);
          if (!note) throw StoreError::noteNotFound(id);
          const std::string key = CanonicalKey::make(tag.path);
          const auto carried = NoteParser::metadata(note->text).tags;
          if (std::any_of(carried.begin(), carried.end(),
                          [&](const std::string& path) { return CanonicalKey::make(path) == key; }))
            continue;
          NoteRows::writeText(connection, id, insertText(tag.literal, note->text, position),
                              note->revision, date, keepModifiedAt);
          wrote = true;
        }
      }
    });
    if (wrote) NoteRows::removeUnusedTags(connection);
  });
}

void NoteStore::removeTag(const std::string& tag, const std::vector<std::string>& ids,
                          Timestamp date, bool keepModifiedAt) const {
  removeTags({tag}, ids, date, keepModifiedAt);
}

void NoteStore::removeTags(const std::vector<std::string>& tags,
                           const std::vector<std::string>& ids, Timestamp date,
                           bool keepModifiedAt) const {
  std::vector<std::string> keys;
  for (const std::string& tag : tags) keys.push_back(tagKey(tag));
  write([&](Connection& connection) {
    for (const std::string& id : NoteRows::distinctIds(ids)) {
      for (const std::string& key : keys) {
        const std::optional<Note> note = Note::fetchOne(connection, id);
        if (!note) throw StoreError::noteNotFound(id);
        // Subtags stay.
        const auto text = textRemovingTags(
            note->text, [&](const std::string& name) { return CanonicalKey::make(name) == key; });
        if (!text) continue;
        NoteRows::writeText(connection, id, *text, note->revision, date, keepModifiedAt);
      }
    }
  });
}

void NoteStore::setTagIcon(const std::string& path,
                           const std::optional<std::string>& iconName) const {
  const std::string key = tagKey(path);
  const std::optional<std::string> icon =
      iconName && !iconName->empty() ? iconName : std::optional<std::string>();
  write([&](Connection& connection) {
    if (connection.execute(kSetIconSQL, icon, key) == 0) throw StoreError::tagNotFound(path);
  });
}

void NoteStore::setTagPinned(const std::string& path, bool pinned) const {
  const std::string normalized = normalizedTagPath(path);
  if (normalized.find('/') != std::string::npos) throw StoreError::tagNotRoot(path);
  const std::string key = normalized.empty() ? std::string() : CanonicalKey::make(normalized);
  write([&](Connection& connection) {
    if (connection.execute(kSetPinnedSQL, pinned, key) == 0) throw StoreError::tagNotFound(path);
    if (!pinned) NoteRows::removeUnusedTags(connection);
  });
}

std::int64_t NoteStore::tagNoteCount(const std::string& path) const {
  const std::string key = tagKey(path);
  return db_.read([&](Connection& connection) {
    return connection.selectOne<std::int64_t>(kTagNoteCountSQL, key).value_or(0);
  });
}

TagRewriteResult TagRewrites::setNoteType(const NoteStore& store, std::optional<NoteType> type,
                                          const std::vector<std::string>& ids, Timestamp date,
                                          bool keepModifiedAt) {
  return store.write([&](Connection& connection) {
    TagRewriteResult result;
    NoteIndexer::SearchContentBatch batch(connection);
    for (const std::string& id : NoteRows::distinctIds(ids)) {
      const std::optional<Note> note = Note::fetchOne(connection, id);
      if (!note) throw StoreError::noteNotFound(id);
      if (note->isLocked) {
        result.skippedLocked.push_back(id);
        continue;
      }
      if (note->isReadOnly) {
        result.skippedReadOnly.push_back(id);
        continue;
      }
      const std::string text = NoteTypeText::rewriteText(type, note->text);
      // The type tag may land where the parser does not read it, inside a code block say.
      if (noteTypeFromTags(NoteParser::metadata(text).tags) != type) {
        result.skippedNotApplied.push_back(id);
        continue;
      }
      if (!TextNormalization::isIdentical(text, note->text))
        storeRewrittenText(connection, *note, text, date, keepModifiedAt, result);
    }
    batch.apply();
    result.didChange = !result.changedNoteIds.empty();
    return result;
  });
}

void NoteStore::recordWorkspaceUse(const Workspace& workspace, Timestamp usedAt) const {
  write([&](Connection& connection) { Workspace::recordUse(workspace, usedAt, connection); });
}

}  // namespace kivo

/*
 * Undoes a tag rewrite from the state recorded in its result, in a single store write. Texts go
 * back first, since the pin decisions that follow depend on which tags the notes then carry. Tag
 * rows come next, then the pins of restored notes, then workspace rows. coversKey keeps the
 * clearing and deleting steps inside the recorded subtrees, and the clean-up of unused tags closes
 * the sequence.
 */
#include <algorithm>
#include <set>

#include "foundation/uuid_v7.h"
#include "store/link_rewrite.h"
#include "store/note_rows.h"
#include "store/note_store.h"
#include "store/tag_rewrite.h"
#include "store/tag_text.h"

namespace kivo {

bool TagRewriteResult::coversKey(std::string_view key) const noexcept {
  return std::any_of(subtreeKeys.begin(), subtreeKeys.end(),
                     [&](const std::string& root) { return isInTagSubtree(key, root); });
}

std::vector<std::string> TagRewrites::undoTagRewrite(const NoteStore& store,
                                                     const TagRewriteResult& result,
                                                     Timestamp date) {
  return store.write([&](Connection& connection) {
    // A restored text differs from the rewritten one by its tags alone, as the rewrite's did.
    std::vector<std::string> restored;
    rewriteKeepingWords(connection, [&] {
      // A note must still hold its rewritten text to get the previous one back. A note edited
      // since is left out of `restored`, and the note pin steps below pass it by.
      restored = LinkRewrites::replaceUnchangedTexts(result.changedNoteIds, result.rewrittenTexts,
                                                     result.previousTexts, date, connection);
    });

    // Rows the rewrite created and that no note keeps: cleared so the clean-up removes them.
    std::set<std::string> previousKeys;
    for (const auto& row : result.previousTagRows) previousKeys.insert(row.key);
    for (const auto& row : tagRowStates(connection)) {
      // Here hadNotes is read after the texts went back, so it tells whether a note carries the
      // tag now; in previousTagRows it describes the time before the rewrite.
      if (!result.coversKey(row.key) || previousKeys.count(row.key) != 0 || row.hadNotes) continue;
      connection.execute("UPDATE tag SET iconName = NULL, isPinned = 0 WHERE pathKey = ?", row.key);
    }

    // A pinned tag is pinned again only if notes carry it again, or it never had any.
    std::set<std::string> keysWithNotes;
    for (const auto& row : tagRowStates(connection))
      if (row.hadNotes) keysWithNotes.insert(row.key);
    for (const auto& row : result.previousTagRows) {
      // If "work" was pinned and had notes, but no note carries it now, it returns unpinned; a
      // pinned tag that had no notes before stays pinned.
      const bool pinned = row.isPinned && (keysWithNotes.count(row.key) != 0 || !row.hadNotes);
      // A surviving row keeps its id, so note_tag and note_pin rows that refer to it stay valid;
      // the new UUID serves only a missing row.
      connection.execute(
          "INSERT INTO tag (id, pathKey, displayPath, iconName, isPinned) VALUES (?, ?, ?, ?, ?)\n"
          "ON CONFLICT(pathKey) DO UPDATE SET displayPath = excluded.displayPath,\n"
          "    iconName = excluded.iconName, isPinned = excluded.isPinned",
          newUUIDv7(date), row.key, row.displayPath, row.iconName, pinned);
    }

    const std::set<std::string> restoredIds(restored.begin(), restored.end());
    for (const std::string& id : restored) {
      std::vector<std::string> pinKeys;
      auto pins = connection.prepare(
          "SELECT t.pathKey FROM note_pin p JOIN tag t ON t.id = p.tagId WHERE p.noteId = ?");
      pins.bindAll(id);
      while (pins.step()) pinKeys.push_back(pins.columnText(0));
      for (const std::string& key : pinKeys) {
        if (!result.coversKey(key)) continue;
        connection.execute(
            "DELETE FROM note_pin WHERE noteId = ? AND tagId = (SELECT id FROM tag WHERE pathKey "
            "= ?)",
            id, key);
      }
    }
    // Only where the restored text carries the tag again.
    for (const auto& pin : result.previousNotePins) {
      if (restoredIds.count(pin.noteId) == 0) continue;
      connection.execute(
          "INSERT OR IGNORE INTO note_pin (noteId, tagId)\n"
          "SELECT nt.noteId, nt.tagId FROM note_tag nt JOIN tag t ON t.id = nt.tagId\n"
          "WHERE nt.noteId = ? AND t.pathKey = ?",
          pin.noteId, pin.tagKey);
    }

    for (const auto& row : Workspace::allRows(result.subtreeKeys, connection)) {
      if (result.coversKey(row.key))
        connection.execute("DELETE FROM workspace WHERE pathKey = ?", row.key);
    }
    for (const auto& row : result.previousWorkspaceRows) {
      connection.execute(
          "INSERT INTO workspace (pathKey, displayPath, lastUsedAt) VALUES (?, ?, ?)\n"
          "ON CONFLICT(pathKey) DO UPDATE SET displayPath = excluded.displayPath,\n"
          "    lastUsedAt = MAX(lastUsedAt, excluded.lastUsedAt)",
          row.key, row.displayPath, row.lastUsedAt);
    }

    // Runs last because rewriteKeepingWords leaves unused tags to its caller, and the pin
    // statements above still look up tag rows by key.
    connection.execute(NoteRows::kTagCleanupSQL);
    return restored;
  });
}

}  // namespace kivo

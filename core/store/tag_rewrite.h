#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "db/note.h"
#include "foundation/timestamp.h"
#include "parser/note_type.h"
#include "store/workspace.h"

namespace kivo {

// What a tag rename, move or delete, or a note-type change, did: the notes it rewrote and
// skipped, and the state it replaced, so that it can be undone.
struct TagRewriteResult {
  struct TagRowState {
    std::string key;
    std::string displayPath;
    std::optional<std::string> iconName;
    bool isPinned = false;
    bool hadNotes = false;  // some note carried the tag
    bool operator==(const TagRowState&) const = default;
  };
  struct NotePinState {
    std::string noteId;
    std::string tagKey;
    bool operator==(const NotePinState&) const = default;
  };

  std::vector<std::string> changedNoteIds;  // in the order they were written
  std::vector<std::string> skippedLocked;
  std::vector<std::string> skippedReadOnly;
  std::vector<std::string> skippedNotApplied;  // note types only
  bool didChange = false;
  std::map<std::string, std::string> previousTexts;
  std::map<std::string, std::string> rewrittenTexts;
  std::vector<std::string> subtreeKeys;  // old key then new key for a rename
  std::vector<TagRowState> previousTagRows;
  std::vector<NotePinState> previousNotePins;
  std::vector<Workspace::RecentRow> previousWorkspaceRows;

  // Whether the key lies in the subtree of one of subtreeKeys.
  bool coversKey(std::string_view key) const noexcept;

  bool operator==(const TagRewriteResult&) const = default;
};

class NoteStore;

// Tag renames, moves and deletes and note-type changes through the store. A rename or delete
// rewrites every editable note that carries the tag or a subtag and carries icons, pins and
// workspace rows along; locked and read-only notes are skipped and reported, and keep the old
// tag. The result is what an undo needs.
struct TagRewrites {
  TagRewrites() = delete;

  // Both leave the rewritten notes' old search entries to the purge they owe (SearchPurge),
  // which the caller starts.
  static TagRewriteResult renameTag(const NoteStore& store, const std::string& path,
                                    const std::string& target, Timestamp date, bool keepModifiedAt);
  static TagRewriteResult deleteTag(const NoteStore& store, const std::string& path, Timestamp date,
                                    bool keepModifiedAt);
  // Rewrites the type tag of each editable note; none clears the type.
  static TagRewriteResult setNoteType(const NoteStore& store, std::optional<NoteType> type,
                                      const std::vector<std::string>& ids, Timestamp date,
                                      bool keepModifiedAt);
  // Puts back the texts of notes untouched since the rewrite and the tag, pin and workspace
  // rows it replaced. Returns the ids whose text was restored, in changedNoteIds order. The
  // restored notes' old search entries are left to the purge they owe, as the rewrite's were.
  static std::vector<std::string> undoTagRewrite(const NoteStore& store,
                                                 const TagRewriteResult& result, Timestamp date);
};

// Steps of the tag rewrites, run inside the rewrite's write transaction.

// Every tag row, in key order.
std::vector<TagRewriteResult::TagRowState> tagRowStates(Connection& connection);
// An empty result that remembers the tag, pin and workspace rows in the subtrees of `keys`.
TagRewriteResult tagRewriteBaseline(const std::vector<std::string>& keys,
                                    const std::vector<TagRewriteResult::TagRowState>& rows,
                                    Connection& connection);

// The notes that carry a tag or one of its subtags, each list in id order. Any location.
struct NotesCarryingTag {
  std::vector<Note> editable;
  std::vector<std::string> locked;
  std::vector<std::string> readOnly;  // and not locked
};
NotesCarryingTag notesCarryingTag(const std::string& key, Connection& connection);

// Writes a rewritten text over `note` (as it was read, revision included) and records it in
// `result`. Throws what the note's text write throws.
void storeRewrittenText(Connection& connection, const Note& note, const std::string& text,
                        Timestamp date, bool keepModifiedAt, TagRewriteResult& result);

// Rewrites notes that keep every word they had but a tag's: their search rows are written
// without secure-delete (the old entries are purged later) and in one statement, and tags left
// unused are kept for the caller to remove once.
void rewriteKeepingWords(Connection& connection, const std::function<void()>& rewrite);

// Sets `didChange`: a note was rewritten, or a tag row of the subtrees differs from before.
void tagRewriteDidChange(Connection& connection, TagRewriteResult& result);

}  // namespace kivo

#pragma once

#include <optional>
#include <string>
#include <vector>

#include "editor/fold_entry.h"
#include "editor/selection_range.h"

namespace kivo {

// Where the editor left a note: its selection and scroll offset, each absent until the editor
// reported one. Kept per note by NoteStore, never for a locked note.
struct NoteEditorState {
  std::optional<SelectionRange> selection;
  std::optional<double> scrollTop;

  bool operator==(const NoteEditorState&) const = default;
};

class NoteStore;

// The editor's state of each note. The saves go straight to the database writer: no write
// guard, no notification. Nothing that shows where a user was in a locked note is stored or
// returned.
struct NoteEditorStates {
  NoteEditorStates() = delete;

  // Throws when a stored selection does not decode.
  static NoteEditorState editorState(const NoteStore& store, const std::string& noteId);
  // Absent values keep the stored ones. An empty id, a scroll offset that is negative or not
  // finite, or a missing, deleted or locked note writes nothing and is no error.
  static void saveSelection(const NoteStore& store, const std::string& noteId,
                            const std::optional<SelectionRange>& selection,
                            std::optional<double> scrollTop);
  // Empty for a locked note and for a stored list that does not decode; bad entries are skipped.
  static std::vector<FoldEntry> foldState(const NoteStore& store, const std::string& noteId);
  // Keeps the first LenientFolds::maxEntries entries. For a locked note it deletes the note's
  // whole editor state instead.
  static void saveEditorState(const NoteStore& store, const std::string& noteId,
                              const std::vector<FoldEntry>& folds);
};

}  // namespace kivo

#pragma once

#include <optional>

#include "editor/selection_range.h"

namespace kivo {

// Where the editor left a note: its selection and scroll offset, each absent until the editor
// reported one. Kept per note by NoteStore, never for a locked note.
struct NoteEditorState {
  std::optional<SelectionRange> selection;
  std::optional<double> scrollTop;

  bool operator==(const NoteEditorState&) const = default;
};

}  // namespace kivo

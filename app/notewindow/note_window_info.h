#pragma once

#include <memory>

namespace kivo {

class NoteWindowState;

// Gives a note window its info panel: the shown note is the window's note while it exists;
// rows open their note in the window; mentions are linked in place.
void makeNoteWindowInfoPanel(NoteWindowState& state, std::weak_ptr<NoteWindowState> weak);

}  // namespace kivo

#pragma once

#include <QMenu>
#include <functional>
#include <optional>

#include "library/note_command_state.h"
#include "parser/note_type.h"

namespace kivo {

// Fills a "Type" submenu: one item per note type, then "Remove Type" set apart. `set` runs with
// the chosen type (none to remove it).
void fillNoteTypeItems(QMenu& menu, const NoteCommandState& state, bool shortcuts,
                       const std::function<void(std::optional<NoteType>)>& set);

}  // namespace kivo

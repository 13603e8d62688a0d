#include "notewindow/note_window_info.h"

#include <exception>

#include "environment/app_environment.h"
#include "foundation/log.h"
#include "infopanel/info_panel_model.h"
#include "library/library_model.h"
#include "notewindow/window_states.h"

namespace kivo {

void makeNoteWindowInfoPanel(NoteWindowState& state, std::weak_ptr<NoteWindowState> weak) {
  AppEnvironment& environment = state.environment();
  InfoPanelModel::Owner owner;
  owner.shownNoteId = [weak, &environment]() -> std::optional<std::string> {
    auto window = weak.lock();
    if (!window || window->isClosed()) return std::nullopt;
    try {
      if (environment.store().note(window->noteId())) return window->noteId();
    } catch (const std::exception&) {
      return std::nullopt;
    }
    return std::nullopt;
  };
  owner.openNote = [weak](const std::string& id) {
    if (auto window = weak.lock(); window && !window->isClosed()) window->showNote(id);
  };
  owner.linkMention = [&environment](const Mention& mention, const std::string& target) {
    try {
      performMentionLink(mention, target, environment);
      return true;
    } catch (const std::exception& error) {
      Log::of("app").error("linking a mention in note " + mention.noteId + " failed: " +
                           error.what());
      return false;
    }
  };
  state.infoPanel =
      std::make_unique<InfoPanelModel>(environment, state.editor, std::move(owner), state.worker());
}

}  // namespace kivo

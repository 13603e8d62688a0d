#include "notecommands/note_type_menu.h"

namespace kivo {
namespace {

const char* typeTitle(NoteType type) {
  switch (type) {
    case NoteType::idea:
      return "Idea";
    case NoteType::log:
      return "Log";
    case NoteType::reference:
      return "Reference";
  }
  return "";
}

}  // namespace

const std::vector<NoteTypeMenu::Item>& NoteTypeMenu::items() {
  static const std::vector<Item> list = [] {
    std::vector<Item> made;
    // Alt with a digit: Control with Option would be Super with Alt here, the desktop's.
    char key = '1';
    for (NoteType type : {NoteType::idea, NoteType::log, NoteType::reference})
      made.push_back({typeTitle(type), type, key++, "Alt"});
    made.push_back({"Remove Type", std::nullopt, '0', "Alt"});
    return made;
  }();
  return list;
}

std::string NoteTypeMenu::shortcut(const Item& item) {
  return item.modifiers + "+" + std::string(1, item.key);
}

bool NoteTypeMenu::isEnabled(const NoteCommandState& state) {
  return state.hasTypeable && !state.isTrash();
}

std::string NoteTypeMenu::toolbarTitle(const NoteCommandState& state) {
  if (state.hasMixedTypes) return "Mixed";
  return state.currentType ? typeTitle(*state.currentType) : "No type";
}

std::string NoteTypeMenu::toolbarToolTip(const NoteCommandState& state) {
  return state.onlyReadOnlyTypeable ? "Read-only notes keep their type" : "Note type";
}

std::string NoteTypeMenu::toolbarAccessibleName(const NoteCommandState& state) {
  if (state.hasMixedTypes) return "Note type: mixed";
  return std::string("Note type: ") + (state.currentType ? typeTitle(*state.currentType) : "none");
}

}  // namespace kivo

#include "library/scope_title.h"

namespace kivo {

std::string scopeTitle(const SidebarScope& scope) {
  using Kind = SidebarScope::Kind;
  switch (scope.kind) {
    case Kind::notes:
      return "Notes";
    case Kind::inbox:
      return "Inbox";
    case Kind::pinned:
      return "Pinned";
    case Kind::untagged:
      return "Untagged";
    case Kind::todo:
      return "Todo";
    case Kind::today:
      return "Today";
    case Kind::locked:
      return "Locked";
    case Kind::archive:
      return "Archive";
    case Kind::trash:
      return "Trash";
    case Kind::type:
      switch (scope.noteType) {
        case NoteType::idea:
          return "Ideas";
        case NoteType::log:
          return "Logs";
        case NoteType::reference:
          return "References";
      }
      return "Ideas";
    case Kind::tag:
      return scope.tagPath;
  }
  return "Notes";
}

std::string scopeSystemImage(const SidebarScope& scope) {
  using Kind = SidebarScope::Kind;
  switch (scope.kind) {
    case Kind::notes:
      return "note.text";
    case Kind::inbox:
      return "tray";
    case Kind::pinned:
      return "pin";
    case Kind::untagged:
      return "tag.slash";
    case Kind::todo:
      return "checklist";
    case Kind::today:
      return "calendar";
    case Kind::locked:
      return "lock";
    case Kind::archive:
      return "archivebox";
    case Kind::trash:
      return "trash";
    case Kind::type:
      switch (scope.noteType) {
        case NoteType::idea:
          return "lightbulb";
        case NoteType::log:
          return "clock";
        case NoteType::reference:
          return "bookmark";
      }
      return "lightbulb";
    case Kind::tag:
      return "number";
  }
  return "note.text";
}

const std::vector<SidebarScope>& fixedSidebarScopes() {
  static const std::vector<SidebarScope> scopes{SidebarScope::notes(),
                                                SidebarScope::inbox(),
                                                SidebarScope::type(NoteType::idea),
                                                SidebarScope::type(NoteType::log),
                                                SidebarScope::type(NoteType::reference),
                                                SidebarScope::pinned(),
                                                SidebarScope::untagged(),
                                                SidebarScope::todo(),
                                                SidebarScope::today(),
                                                SidebarScope::locked(),
                                                SidebarScope::archive(),
                                                SidebarScope::trash()};
  return scopes;
}

}  // namespace kivo

#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "db/sidebar_scope.h"
#include "parser/note_type.h"
#include "readside/library_row_pages.h"
#include "readside/library_snapshot.h"

namespace kivo {

// What the notes a command would act on are like, for the Note menu and the type menus to
// enable, title and show their items. The type fields describe the targets: the selected listed
// notes, or without any the note the editor shows while it is not listed.
struct NoteCommandState {
  struct PrivacyState {
    bool hasPassword = false;
    bool isUnlocked = false;
    bool operator==(const PrivacyState&) const = default;
  };

  SidebarScope scope = SidebarScope::notes();
  bool hasSelection = false;
  bool allPinned = false;
  std::int64_t trashCount = 0;
  std::int64_t inboxCount = 0;
  std::int64_t selectedCount = 0;
  std::int64_t lockedCount = 0;
  PrivacyState privacy;
  std::optional<NoteType> currentType;
  bool hasMixedTypes = false;
  bool hasTypeable = false;
  bool onlyReadOnlyTypeable = false;

  NoteCommandState() = default;
  NoteCommandState(SidebarScope scope, const std::vector<NoteListKey>& items,
                   const std::set<std::string>& selection, const SidebarCounts& counts,
                   PrivacyState privacy, const std::optional<NoteListItem>& focusedItem);
  // What readers use when no window publishes a state.
  static const NoteCommandState& empty();

  bool isTrash() const { return scope == SidebarScope::trash(); }
  bool isArchive() const { return scope == SidebarScope::archive(); }
  bool isTagScope() const { return scope.kind == SidebarScope::Kind::tag; }

  bool operator==(const NoteCommandState&) const = default;
};

}  // namespace kivo

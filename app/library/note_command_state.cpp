#include "library/note_command_state.h"

namespace kivo {
namespace {

struct Target {
  bool isLocked = false;
  bool isReadOnly = false;
  std::optional<NoteType> noteType;
};

template <class Item>
Target targetOf(const Item& item) {
  return {item.isLocked, item.isReadOnly, item.noteType};
}

}  // namespace

NoteCommandState::NoteCommandState(SidebarScope scope, const std::vector<NoteListKey>& items,
                                   const std::set<std::string>& selection,
                                   const SidebarCounts& counts, PrivacyState privacy,
                                   const std::optional<NoteListItem>& focusedItem)
    : scope(std::move(scope)), privacy(privacy) {
  std::vector<Target> targets;
  bool everyPinned = true;
  for (const NoteListKey& item : items) {
    if (!selection.contains(item.id)) continue;
    targets.push_back(targetOf(item));
    everyPinned = everyPinned && item.isPinned;
    ++selectedCount;
    if (item.isLocked) ++lockedCount;
  }
  hasSelection = selectedCount > 0;
  // A pinned focused note outside the list is no selection to unpin.
  allPinned = hasSelection && everyPinned;
  if (!hasSelection && focusedItem) targets.push_back(targetOf(*focusedItem));
  trashCount = counts.trash;
  inboxCount = counts.inbox;

  // No type counts as a type of its own; locked notes keep theirs out of it.
  std::set<std::optional<NoteType>> types;
  for (const Target& target : targets) {
    if (target.isLocked) continue;
    types.insert(target.noteType);
    if (!target.isReadOnly) hasTypeable = true;
  }
  onlyReadOnlyTypeable = !hasTypeable && !types.empty();
  if (types.size() == 1) currentType = *types.begin();
  hasMixedTypes = types.size() >= 2;
}

const NoteCommandState& NoteCommandState::empty() {
  static const NoteCommandState state(SidebarScope::notes(), {}, {}, SidebarCounts{},
                                      PrivacyState{}, std::nullopt);
  return state;
}

}  // namespace kivo

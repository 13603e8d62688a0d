/*
 * Collects undo handlers into groups and moves those groups between two stacks. Registrations land
 * in building_, which finishGroup pushes onto the stack that phase_ selects. perform takes the
 * newest group off one stack and runs its handlers while a fresh building_ gathers their inverses
 * for the other. level_ counts explicit nesting and implicitOpen_ marks the per-event group; both
 * share building_, which is finished once neither is open.
 */
#include "environment/undo_manager.h"

#include <algorithm>
#include <utility>

namespace kivo {

UndoManager::UndoManager(Deferral deferToEndOfEvent) : defer_(std::move(deferToEndOfEvent)) {}

// A deferred closing step may outlive the manager; the cleared flag tells it not to touch `this`.
UndoManager::~UndoManager() { *alive_ = false; }

void UndoManager::openGroupIfNeeded() {
  if (level_ > 0 || implicitOpen_) return;
  implicitOpen_ = true;
  building_ = Group{};
  if (!defer_) return;
  std::weak_ptr<bool> alive = alive_;
  defer_([this, alive] {
    if (auto flag = alive.lock(); flag && *flag) closeImplicitGroup();
  });
}

void UndoManager::registerUndo(const void* target, Handler handler) {
  if (!handler) return;
  openGroupIfNeeded();
  building_.actions.push_back(Action{target, std::move(handler)});
  // Without a deferral the group closes at once, unless an explicit one is open to collect more.
  if (!defer_ && level_ == 0) closeImplicitGroup();
}

void UndoManager::setActionName(std::string name) {
  if (level_ > 0 || implicitOpen_) {
    building_.name = std::move(name);
    return;
  }
  if (!undoStack_.empty()) {
    undoStack_.back().name = std::move(name);
    changed();
  }
}

void UndoManager::beginUndoGrouping() {
  // An implicit group already open is joined, not replaced: register A, begin, register B, end
  // gives one group holding A and B when the event ends.
  if (level_ == 0 && !implicitOpen_) building_ = Group{};
  ++level_;
}

void UndoManager::endUndoGrouping() {
  if (level_ == 0) return;
  --level_;
  if (level_ == 0 && !implicitOpen_) finishGroup();
}

int UndoManager::groupingLevel() const { return level_ + (implicitOpen_ ? 1 : 0); }

void UndoManager::closeImplicitGroup() {
  if (!implicitOpen_) return;
  implicitOpen_ = false;
  // If an explicit group is still open, the outermost endUndoGrouping finishes the group instead.
  if (level_ == 0) finishGroup();
}

void UndoManager::finishGroup() {
  Group group = std::move(building_);
  building_ = Group{};
  // An empty group is dropped before it can clear the redo stack.
  if (group.actions.empty()) return;
  if (phase_ == Phase::undoing) {
    redoStack_.push_back(std::move(group));
  } else {
    // A new action outside undo and redo makes the redo stack meaningless.
    if (phase_ == Phase::idle) redoStack_.clear();
    undoStack_.push_back(std::move(group));
  }
  changed();
}

void UndoManager::perform(std::vector<Group>& from, Phase phase) {
  // What this event has registered so far becomes a group first, so Undo takes it back too.
  closeImplicitGroup();
  if (from.empty() || phase_ != Phase::idle) return;
  // The group leaves its stack before its handlers run, so they can change either stack without
  // disturbing the loop.
  Group group = std::move(from.back());
  from.pop_back();
  phase_ = phase;
  // Level 1 keeps registrations made by handlers in building_ without opening an implicit group.
  level_ = 1;
  building_ = Group{};
  building_.name = group.name;
  // Handlers may register their inverse; those go to the other stack under the same name.
  for (auto it = group.actions.rbegin(); it != group.actions.rend(); ++it) it->handler();
  level_ = 0;
  implicitOpen_ = false;
  if (building_.name.empty()) building_.name = group.name;
  finishGroup();
  phase_ = Phase::idle;
  // Repeated after finishGroup's call because the phase is idle only now, and no call came if no
  // inverse was registered.
  changed();
}

void UndoManager::undo() { perform(undoStack_, Phase::undoing); }

void UndoManager::redo() { perform(redoStack_, Phase::redoing); }

bool UndoManager::canUndo() const { return !undoStack_.empty() || !building_.actions.empty(); }

bool UndoManager::canRedo() const { return !redoStack_.empty(); }

std::string UndoManager::undoActionName() const {
  if (!building_.actions.empty()) return building_.name;
  return undoStack_.empty() ? std::string{} : undoStack_.back().name;
}

std::string UndoManager::redoActionName() const {
  return redoStack_.empty() ? std::string{} : redoStack_.back().name;
}

namespace {
std::string menuTitle(const char* verb, const std::string& name) {
  std::string title = verb;
  if (!name.empty()) title += " " + name;
  return title;
}
}  // namespace

std::string UndoManager::undoMenuItemTitle() const { return menuTitle("Undo", undoActionName()); }

std::string UndoManager::redoMenuItemTitle() const { return menuTitle("Redo", redoActionName()); }

void UndoManager::removeAllActions(const void* target) {
  auto strip = [target](std::vector<Action>& actions) {
    std::erase_if(actions, [target](const Action& action) { return action.target == target; });
  };
  for (auto* stack : {&undoStack_, &redoStack_}) {
    for (Group& group : *stack) strip(group.actions);
    // canUndo and canRedo look only at whether a stack is empty, so no group without actions may
    // stay.
    std::erase_if(*stack, [](const Group& group) { return group.actions.empty(); });
  }
  strip(building_.actions);
  changed();
}

void UndoManager::removeAllActions() {
  undoStack_.clear();
  redoStack_.clear();
  building_.actions.clear();
  changed();
}

void UndoManager::setChangeHandler(std::function<void()> handler) { onChange_ = std::move(handler); }

void UndoManager::changed() {
  if (onChange_) onChange_();
}

}  // namespace kivo

#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kivo {

// The undo manager of one window. Actions are grouped: what one user action registers is undone by
// one Undo. An action registered while undoing goes onto the redo stack, and one registered while
// redoing onto the undo stack, so an undo handler that registers its inverse gives redo for free.
// Actions carry a target so that everything one object registered can be removed together.
//
// Registrations outside an explicit group open an implicit one that closes at the end of the current
// event: `deferToEndOfEvent` is given the closing step to run later, never at once (the window posts
// it to the main thread's queue). Without it each registration is a group of its own.
//
// Main thread only. Handlers that outlive the window hold the manager through a weak_ptr.
class UndoManager {
 public:
  using Handler = std::function<void()>;
  using Deferral = std::function<void(std::function<void()>)>;

  explicit UndoManager(Deferral deferToEndOfEvent = {});
  UndoManager(const UndoManager&) = delete;
  UndoManager& operator=(const UndoManager&) = delete;
  ~UndoManager();

  void registerUndo(const void* target, Handler handler);
  // Names the group being built (or the last one closed, when none is open).
  void setActionName(std::string name);

  void beginUndoGrouping();
  void endUndoGrouping();
  int groupingLevel() const;

  bool canUndo() const;
  bool canRedo() const;
  std::string undoActionName() const;
  std::string redoActionName() const;
  // "Undo" / "Undo Name", as the Edit menu shows them.
  std::string undoMenuItemTitle() const;
  std::string redoMenuItemTitle() const;

  void undo();
  void redo();
  bool isUndoing() const { return phase_ == Phase::undoing; }
  bool isRedoing() const { return phase_ == Phase::redoing; }

  void removeAllActions(const void* target);
  void removeAllActions();

  // Called after every change of what can be undone or redone.
  void setChangeHandler(std::function<void()> handler);

 private:
  struct Action {
    const void* target;
    Handler handler;
  };
  struct Group {
    std::vector<Action> actions;
    std::string name;
  };
  enum class Phase { idle, undoing, redoing };

  void closeImplicitGroup();
  void openGroupIfNeeded();
  void finishGroup();
  void perform(std::vector<Group>& from, Phase phase);
  void changed();

  Deferral defer_;
  std::vector<Group> undoStack_;
  std::vector<Group> redoStack_;
  Group building_;
  int level_ = 0;
  bool implicitOpen_ = false;
  Phase phase_ = Phase::idle;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::function<void()> onChange_;
};

}  // namespace kivo

#pragma once

#include <QMenu>
#include <QMenuBar>
#include <QObject>
#include <QPointer>
#include <functional>
#include <optional>

#include "db/observation_token.h"
#include "library/note_command_state.h"
#include "notecommands/note_type_items.h"
#include "parser/note_type.h"

class QAction;

namespace kivo {

class MainWindowState;
class UpdateAfterPaint;

// The commands of other areas that the Note menu calls; an item whose command is not given
// stays disabled.
struct NoteMenuCommands {
  // The application is locked: the note-target items and "Next Up" are off.
  std::function<bool()> isAppLocked;
  // A note window has the focus; "Remind Me…" and "Note History…" act on it.
  std::function<bool()> isNoteWindowFocused;
  // A main window in the background, for "Next Up" without a focused one.
  std::function<MainWindowState*()> frontMainWindow;
  std::function<void(MainWindowState*, bool atCaret)> remindMe;
  std::function<void(MainWindowState*)> showNoteHistory;
  std::function<void(MainWindowState*)> showNextUp;
  // The window's privacy controller.
  std::function<void(MainWindowState&)> lockSelection;
  std::function<void(MainWindowState&)> removeLockFromSelection;
  std::function<void(MainWindowState&)> changePassword;
};

// The "Note" menu of the menu bar, acting on the focused main window's selected notes (none:
// its items are off). Its titles and enabled states follow that window's note command state,
// kept current so that its shortcuts act only when they may: a change of that state is taken in
// once the window has painted it, or before a key or button press that comes first.
class NoteMenu final : public QObject {
  Q_OBJECT
 public:
  NoteMenu(QMenu& menu, std::function<MainWindowState*()> focusedWindow,
           NoteMenuCommands commands = {});
  ~NoteMenu() override;

  // Re-reads the focused window's state into the items.
  void update();
  NoteCommandState state() const;

 private:
  void build();
  void watch(MainWindowState* window);
  // An item that `needsMainWindow` acts only on a focused main window; any other acts whenever
  // it is enabled.
  QAction* add(QMenu& menu, const char* title, const std::function<void()>& act,
               bool needsMainWindow = true);

  QPointer<QMenu> menu_;
  std::function<MainWindowState*()> focusedWindow_;
  NoteMenuCommands commands_;
  MainWindowState* watched_ = nullptr;
  UpdateAfterPaint* followUp_ = nullptr;
  ObservationToken modelObservation_;
  QMetaObject::Connection focusConnection_;

  QAction* openInNewWindow_ = nullptr;
  QAction* pin_ = nullptr;
  QAction* archive_ = nullptr;
  QAction* trash_ = nullptr;
  QAction* restore_ = nullptr;
  QAction* deletePermanently_ = nullptr;
  QAction* duplicate_ = nullptr;
  QAction* remindMe_ = nullptr;
  QAction* noteHistory_ = nullptr;
  QAction* nextUp_ = nullptr;
  QMenu* typeMenu_ = nullptr;
  QMenu* privacyMenu_ = nullptr;
  QAction* lockNote_ = nullptr;
  QAction* removeLock_ = nullptr;
  QAction* changePassword_ = nullptr;
  QAction* lockNow_ = nullptr;
  QAction* removeTag_ = nullptr;
};

// Adds "Note" to a window's menu bar, acting on that window, with its Edit ▸ Undo and Redo
// over the window's undo manager when the bar has no Edit menu yet.
NoteMenu* installNoteMenu(QMenuBar& bar, MainWindowState& window, NoteMenuCommands commands = {});

}  // namespace kivo

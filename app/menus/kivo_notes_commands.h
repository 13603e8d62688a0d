#pragma once

#include <QKeySequence>
#include <QList>
#include <QMenuBar>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mainwindow/main_window_state.h"

class QAction;
class QKeyEvent;
class QMenu;
class QMenuBar;
class QWidget;

namespace kivo {

class AppModel;
class CaptureSettings;
class NoteWindowState;
class QtEditorBridgeController;
class UndoManager;

// What the window the commands act on publishes when the menus are evaluated. Every field is
// empty when no main or note window has the focus.
struct CommandFocus {
  MainWindowState* mainWindow = nullptr;
  NoteWindowState* noteWindow = nullptr;
  std::optional<WindowCommandState> windowCommandState;
  bool noteListFocused = false;
  // The focused window's editor, and whether it has the keyboard.
  QtEditorBridgeController* editor = nullptr;
  bool editorFocused = false;
  UndoManager* undoManager = nullptr;
  QWidget* window = nullptr;
};

// The places of the menu bar that other command sets fill. A filler gets the menu and a way
// to read the focus when its items are evaluated; an empty filler adds nothing, an empty action
// gives a disabled item.
struct CommandPlugins {
  using Focus = std::function<CommandFocus()>;
  using Filler = std::function<void(QMenu& menu, const Focus& focus)>;
  using Action = std::function<void(const CommandFocus& focus)>;

  // File ▸ "New Note from Template…" and "Quick Open…".
  Action newNoteFromTemplate;
  Action quickOpen;
  // File ▸ "Capture Thought" through the capture-from-anywhere action, which returns to the
  // application that was in front; without it the model captures directly.
  std::function<void()> captureFromAnywhere;
  // File: the capture items, after "Capture Thought" ("Capture Voice Note").
  Filler captureItems;
  // File: "Import…", "Export…", the backup and restore items, "Print…".
  Filler importExport;
  // Edit: "Copy As" and the find items ("Find…", "Find and Replace…", "Find Next",
  // "Find Previous") in Find, after "Search Notes"; the insert-voice-note item.
  Filler copyAs;
  // Edit ▸ "Paste From", after the pasteboard items.
  Filler pasteFrom;
  Filler findItems;
  Filler insertVoiceNote;
  // Edit ▸ "Settings…".
  std::function<void()> settings;
  // The Format menu; without it there is none.
  Filler format;
  // View: the info panel's items, after the layout items.
  Filler viewItems;
  // The Note menu: the note actions, the tag items and the privacy items.
  Filler noteActions;
  Filler tagItems;
  Filler privacy;
  // Help: "About …", "Check for Updates…", then acknowledgements, diagnostics and the
  // getting-started items.
  std::function<void()> about;
  Filler updates;
  Filler helpItems;
  // File ▸ "Quit …": the application's termination sequence.
  std::function<void()> quit;
};

// The application's menu commands: one set, from which every main and note window gets a menu
// bar of its own. Every item finds its target through the focus it is given and is enabled
// from it each time its menu is shown (and before a shortcut acts). Main thread only.
class KivoNotesCommands final : public QObject {
  Q_OBJECT
 public:
  static constexpr double editorZoomSteps[] = {0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 1.75, 2.0};
  static double zoomedIn(double zoom);
  static double zoomedOut(double zoom);

  struct Command {
    QString menu;  // "File", "Edit", "Find", "View", "Window"
    QString title;
    QList<QKeySequence> shortcuts;
    std::function<bool(const CommandFocus&)> enabled;
    // Toggles tell their state; other items none.
    std::function<std::optional<bool>(const CommandFocus&)> checked;
    std::function<void(const CommandFocus&)> perform;
  };

  // `app` is none when the library did not open; `captureSettings` gives "Capture Thought" its
  // shortcut.
  KivoNotesCommands(AppModel* app, const CaptureSettings* captureSettings,
                    QObject* parent = nullptr);
  // The capture shortcut of the settings, as it is grabbed: Control as Ctrl, Option as Alt,
  // Command as Super (Meta); none while it is off or names a key other than a letter or digit.
  static std::optional<QKeySequence> captureShortcut(const CaptureSettings* settings);
  ~KivoNotesCommands() override;

  CommandPlugins plugins;

  // The fixed items, in menu order.
  const std::vector<Command>& commands() const noexcept { return commands_; }
  const Command* command(std::string_view title) const;
  bool isEnabled(std::string_view title, const CommandFocus& focus) const;
  std::optional<bool> isChecked(std::string_view title, const CommandFocus& focus) const;
  // Does nothing when the item is disabled for the focus.
  void perform(std::string_view title, const CommandFocus& focus) const;

  // A menu bar for a window; `focus` tells what the window publishes.
  QMenuBar* makeMenuBar(CommandPlugins::Focus focus, QWidget* parent);

  // The focus of a main or note window host; empty for any other widget.
  static CommandFocus focusOf(QWidget* window);

 private:
  struct BoundAction {
    QPointer<QAction> action;
    const Command* command;
    CommandPlugins::Focus focus;
    QPointer<QMenuBar> bar;
  };
  void buildCommands();
  void addCommands(QMenu& menu, const QString& group, const CommandPlugins::Focus& focus);
  QAction* bind(QMenu& menu, const Command& command, const CommandPlugins::Focus& focus);
  void refresh(BoundAction& bound) const;
  void refreshWindow(QWidget* window);
  void releaseWindow(QWidget* window);
  void evaluateMenus(QWidget* window, const QKeyEvent& key);
  bool eventFilter(QObject* watched, QEvent* event) override;
  double currentZoom() const;
  void setZoom(double zoom) const;
  void showMainWindow() const;

  AppModel* app_;
  const CaptureSettings* captureSettings_;
  std::vector<Command> commands_;
  std::vector<BoundAction> bound_;
  QMenuBar* building_ = nullptr;
  std::vector<QPointer<QMenuBar>> bars_;
};

}  // namespace kivo

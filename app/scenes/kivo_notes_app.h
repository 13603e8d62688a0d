#pragma once

#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QWindow>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appmodel/main_window_host.h"
#include "appmodel/note_window_host.h"
#include "mainwindow/main_window.h"
#include "menus/kivo_notes_commands.h"

namespace kivo {

class AppModel;
class CaptureSettings;
struct WindowRequest;

// What the tray item's menu does.
struct CaptureMenuBarActions {
  std::function<void()> capture;
  std::function<void()> voiceNote;
  std::function<void()> nextUp;
  std::function<void()> openApp;
  std::function<bool()> voiceNoteDisabled;
  std::function<bool()> nextUpDisabled;
};

// The tray item's menu: one entry per action, enabled as the actions say when the menu opens.
class CaptureMenuBarMenu final : public QMenu {
  Q_OBJECT
 public:
  explicit CaptureMenuBarMenu(CaptureMenuBarActions actions, QWidget* parent = nullptr);
  const CaptureMenuBarActions& actions() const noexcept { return actions_; }

 private:
  CaptureMenuBarActions actions_;
};

// The application's windows and its tray item: main windows (one at launch, more on request),
// note windows on request only, the single About, Acknowledgements and Settings windows, and
// the tray item while the capture settings ask for it. Nothing is restored after a relaunch.
// Main thread only.
class KivoNotesApp final : public QObject {
  Q_OBJECT
 public:
  static constexpr int acknowledgementsWidth = 820;
  static constexpr int acknowledgementsHeight = 560;

  // `app` is none when the library did not open; `capture` starts a capture, when one exists.
  KivoNotesApp(AppModel* app, std::optional<std::string> startupError,
               CaptureSettings& captureSettings, std::function<void()> capture,
               QObject* parent = nullptr);
  ~KivoNotesApp() override;

  // The main window of a launch; none under a test host.
  void launch(bool testHost);
  // Opens the window a request names, as the model's opener.
  void open(const WindowRequest& request);
  MainWindowHost* openMainWindow();
  NoteWindowHost* openNoteWindow(std::optional<std::string> noteId);
  QWidget* openAbout();
  QWidget* openAcknowledgements();
  QWidget* openSettings();
  // Opens the single window with that identifier ("about", "acknowledgements", "settings").
  QWidget* openWindow(std::string_view id);

  // The windows that still exist, oldest first.
  std::vector<MainWindowHost*> mainWindows() const;
  std::vector<NoteWindowHost*> noteWindows() const;
  // Present while the capture settings show the item in the tray.
  QSystemTrayIcon* trayItem() const { return trayItem_.get(); }
  CaptureMenuBarActions menuBarActions();
  void installMenuPlugins(CommandPlugins& plugins);
  // The commands of every window's menu bar; their plug-in points are filled before windows
  // open.
  KivoNotesCommands& commands() noexcept { return *commands_; }

  // The main or note window that has the keyboard focus (a sheet or alert counts for the window
  // it belongs to), kept from the focus-window changes; none while another window or none has.
  MainWindowHost* focusedMainWindow() const;
  NoteWindowHost* focusedNoteWindow() const;
  // What the focused main window publishes for the menus, read when a menu is shown.
  std::optional<MainWindowFocusedValues> mainWindowFocusedValues() const;

 private:
  std::function<void(const WindowRequest&)> opener();
  void installMenuBar(QWidget* window);
  void syncTrayItem();
  QWidget* showSingle(QPointer<QWidget>& window, QWidget* content, const QString& title,
                      std::optional<QSize> size);

  AppModel* app_;
  std::optional<std::string> startupError_;
  CaptureSettings& captureSettings_;
  std::function<void()> capture_;
  std::function<void()> previousSettingsChange_;
  // Closed windows are pruned when the lists are read.
  mutable std::vector<QPointer<MainWindowHost>> mainWindows_;
  mutable std::vector<QPointer<NoteWindowHost>> noteWindows_;
  void focusWindowChanged(QWindow* window);
  QPointer<QWidget> focusedWindow_;
  QPointer<QWidget> about_;
  QPointer<QWidget> acknowledgements_;
  QPointer<QWidget> settings_;
  std::unique_ptr<KivoNotesCommands> commands_;
  std::unique_ptr<CaptureMenuBarMenu> trayMenu_;
  std::unique_ptr<QSystemTrayIcon> trayItem_;
};

}  // namespace kivo

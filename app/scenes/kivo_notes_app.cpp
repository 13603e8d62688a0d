#include "scenes/kivo_notes_app.h"

#include <QAction>
#include <QApplication>
#include <QPainter>
#include <QPixmap>
#include <QShortcut>
#include <QVBoxLayout>

#include "about/about_view.h"
#include "about/acknowledgements_view.h"
#include "appmodel/app_model.h"
#include "appmodel/quick_open_commands.h"
#include "appmodel/window_activation.h"
#include "commands/backup_commands_app.h"
#include "commands/copy_as_commands.h"
#include "commands/export_commands.h"
#include "commands/getting_started_commands.h"
#include "commands/import_commands.h"
#include "commands/print_commands.h"
#include "commands/privacy_commands.h"
#include "commands/reminder_commands.h"
#include "commands/show_next_up.h"
#include "commands/voice_commands_app.h"
#include "common/window_placement.h"
#include "diagnosticsui/diagnostics_commands.h"
#include "editorhost/qt_editor_bridge_controller.h"
#include "environment/capture_settings.h"
#include "history/note_history_sheet.h"
#include "infopanel/info_commands.h"
#include "infopanel/info_panel_view.h"
#include "menus/format_menu_view.h"
#include "menus/note_menu.h"
#include "notewindow/note_window.h"
#include "notewindow/window_states.h"
#include "settings/settings_view.h"
#include "settings/shell_palette_injector.h"
#include "settings/typography_settings.h"

namespace kivo {

namespace {

// The desktop theme's pencil, or a plain mark where the theme has none.
QIcon trayIcon() {
  QIcon icon = QIcon::fromTheme("document-edit");
  if (!icon.isNull()) return icon;
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(QColor(60, 60, 60), 3));
  painter.drawRoundedRect(QRectF(4, 6, 22, 22), 4, 4);
  painter.drawLine(QPointF(14, 18), QPointF(28, 4));
  return QIcon(pixmap);
}

template <class Host>
std::vector<Host*> liveWindows(std::vector<QPointer<Host>>& windows) {
  std::erase_if(windows, [](const QPointer<Host>& window) { return window.isNull(); });
  std::vector<Host*> live;
  for (const QPointer<Host>& window : windows) live.push_back(window.data());
  return live;
}

}  // namespace

CaptureMenuBarMenu::CaptureMenuBarMenu(CaptureMenuBarActions actions, QWidget* parent)
    : QMenu(parent), actions_(std::move(actions)) {
  addAction("Capture Thought", [this] { actions_.capture(); });
  QAction* voice = addAction("Voice Note", [this] { actions_.voiceNote(); });
  QAction* nextUp = addAction("Next Up", [this] { actions_.nextUp(); });
  addAction("Open Kivo Notes", [this] { actions_.openApp(); });
  connect(this, &QMenu::aboutToShow, this, [this, voice, nextUp] {
    voice->setEnabled(!actions_.voiceNoteDisabled());
    nextUp->setEnabled(!actions_.nextUpDisabled());
  });
}

namespace {

// The editor the focused window shows, for the Format menu and the find items.
FormatMenuTarget formatTarget(const CommandPlugins::Focus& focus) {
  return FormatMenuTarget{[focus]() -> std::shared_ptr<QtEditorBridgeController> {
                            const CommandFocus f = focus();
                            if (f.mainWindow != nullptr) return f.mainWindow->editor;
                            if (f.noteWindow != nullptr) return f.noteWindow->editor;
                            return nullptr;
                          },
                          [focus] { return focus().editorFocused; },
                          [focus] {
                            const CommandFocus f = focus();
                            return f.editor != nullptr && f.editor->status().showsNote();
                          },
                          [focus] {
                            const CommandFocus f = focus();
                            if (f.editor != nullptr) f.editor->blockMenus().copyLinkToHere();
                          }};
}

}  // namespace

void KivoNotesApp::installMenuPlugins(CommandPlugins& plugins) {
  plugins.format = [](QMenu& menu, const CommandPlugins::Focus& focus) {
    populateFormatMenu(menu, formatTarget(focus));
  };
  plugins.pasteFrom = [](QMenu& menu, const CommandPlugins::Focus& focus) {
    populatePasteFromMenu(menu, formatTarget(focus));
  };
  plugins.findItems = [](QMenu& menu, const CommandPlugins::Focus& focus) {
    menu.addSeparator();
    populateFindItems(menu, formatTarget(focus));
  };
  plugins.importExport = [](QMenu& menu, const CommandPlugins::Focus& focus) {
    addImportCommands(menu, focus);
    addExportCommands(menu, focus);
    BackupCommands::install(menu, focus);
  };
  plugins.copyAs = CopyAsCommands::filler(app_);
  plugins.importExport = PrintCommands::adding(std::move(plugins.importExport), app_);
  plugins.viewItems = [](QMenu& menu, const CommandPlugins::Focus& focus) {
    auto* info = new InfoCommands(
        [focus]() -> InfoPanelModel* {
          const CommandFocus f = focus();
          if (f.mainWindow != nullptr) return &f.mainWindow->infoPanel();
          if (f.noteWindow != nullptr) return f.noteWindow->infoPanel.get();
          return nullptr;
        },
        &menu);
    info->addTo(&menu);
    QObject::connect(&menu, &QMenu::aboutToShow, info, &InfoCommands::update);
  };
  plugins.helpItems = [app = app_](QMenu& menu, const CommandPlugins::Focus&) {
    addDiagnosticsCommands(menu);
    menu.addSeparator();
    auto commands = std::make_shared<GettingStartedCommands>(app);
    QAction* restore = menu.addAction(QString::fromUtf8(GettingStartedCommands::title),
                                      [commands] { commands->restoreGettingStartedNotes(); });
    QObject::connect(&menu, &QMenu::aboutToShow, restore,
                     [restore, commands] { restore->setEnabled(commands->isEnabled()); });
  };
  installVoiceMenuItems(plugins, app_);
  if (app_ == nullptr) return;
  installLockedNotePane();
  AppModel* app = app_;
  plugins.quickOpen = [app](const CommandFocus& focus) {
    app->quickOpenCommands().showQuickOpen(focus.mainWindow, focus.noteWindow);
  };
  plugins.newNoteFromTemplate = [app](const CommandFocus& focus) {
    app->quickOpenCommands().showTemplatePicker(focus.mainWindow, focus.noteWindow);
  };
  plugins.noteActions = [app](QMenu& menu, const CommandPlugins::Focus& focus) {
    NoteMenuCommands commands;
    commands.isAppLocked = [app] { return app->environment().appLock().isLocked(); };
    commands.isNoteWindowFocused = [focus] { return focus().noteWindow != nullptr; };
    commands.frontMainWindow = [app] { return app->frontMainWindow(); };
    commands.showNextUp = [app](MainWindowState* window) { showNextUp(*app, window); };
    commands.showNoteHistory = [app, focus](MainWindowState* window) {
      showNoteHistory(*app, window, window == nullptr ? focus().noteWindow : nullptr);
    };
    addNotePrivacyCommands(commands);
    commands.remindMe = reminderMenuCommand(*app);
    new NoteMenu(
        menu, [focus] { return focus().mainWindow; }, std::move(commands));
  };
}

KivoNotesApp::KivoNotesApp(AppModel* app, std::optional<std::string> startupError,
                           CaptureSettings& captureSettings, std::function<void()> capture,
                           QObject* parent)
    : QObject(parent),
      app_(app),
      startupError_(std::move(startupError)),
      captureSettings_(captureSettings),
      capture_(std::move(capture)) {
  commands_ = std::make_unique<KivoNotesCommands>(app_, &captureSettings_);
  CommandPlugins& plugins = commands_->plugins;
  plugins.settings = [this] { openSettings(); };
  plugins.about = [this] { openAbout(); };
  installMenuPlugins(plugins);
  // A note window's bar carries the button of its info panel, as a main window's editor does.
  NoteWindow::infoButton() = [](NoteWindowState& state) -> QWidget* {
    return state.infoPanel ? InfoToolbarButton::make(*state.infoPanel, nullptr) : nullptr;
  };
  if (capture_) plugins.captureFromAnywhere = [this] { capture_(); };
  previousSettingsChange_ = captureSettings_.onChange;
  captureSettings_.onChange = [this] {
    if (previousSettingsChange_) previousSettingsChange_();
    syncTrayItem();
  };
  syncTrayItem();
  connect(qApp, &QGuiApplication::focusWindowChanged, this,
          [this](QWindow* window) { focusWindowChanged(window); });
  // The font menus are read again after a font change even while no settings window is open.
  AppearanceController::onInstalledFontsChanged() = TypographyPaneModel::emptyFontListsCache;
}

KivoNotesApp::~KivoNotesApp() {
  captureSettings_.onChange = previousSettingsChange_;
  // The windows hold states over the model's environment: they go first.
  for (QPointer<QWidget>* single : {&about_, &acknowledgements_, &settings_}) delete single->data();
  for (NoteWindowHost* window : noteWindows()) delete window;
  for (MainWindowHost* window : mainWindows()) delete window;
}

void KivoNotesApp::launch(bool testHost) {
  if (testHost) return;
  openMainWindow();
}

void KivoNotesApp::open(const WindowRequest& request) {
  if (request.kind == WindowRequest::Kind::main) {
    openMainWindow();
  } else {
    openNoteWindow(request.noteId);
  }
}

// The model keeps the opener a window installs: it must not outlive the scenes it opens into.
std::function<void(const WindowRequest&)> KivoNotesApp::opener() {
  return [scenes = QPointer<KivoNotesApp>(this)](const WindowRequest& request) {
    if (scenes) scenes->open(request);
  };
}

// Each window has a menu bar of its own, evaluated from what the window publishes.
void KivoNotesApp::installMenuBar(QWidget* window) {
  QMenuBar* bar = commands_->makeMenuBar(
      [window = QPointer<QWidget>(window)] { return KivoNotesCommands::focusOf(window.data()); },
      window);
  window->layout()->setMenuBar(bar);
}

MainWindowHost* KivoNotesApp::openMainWindow() {
  auto* window = new MainWindowHost(app_, startupError_, opener());
  if (app_ != nullptr) new ShellPaletteInjector(window, app_->environment().appearance());
  installMenuBar(window);
  mainWindows_.emplace_back(window);
  placeOnScreen(*window);
  window->show();
  return window;
}

NoteWindowHost* KivoNotesApp::openNoteWindow(std::optional<std::string> noteId) {
  auto* window = new NoteWindowHost(app_, std::move(noteId), opener());
  if (app_ != nullptr) new ShellPaletteInjector(window, app_->environment().appearance());
  installMenuBar(window);
  noteWindows_.emplace_back(window);
  placeOnScreen(*window);
  window->show();
  return window;
}

QWidget* KivoNotesApp::showSingle(QPointer<QWidget>& window, QWidget* content, const QString& title,
                                  std::optional<QSize> size) {
  if (window.isNull()) {
    window = new QWidget;
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(title);
    // Follows the theme at once, as the main and note windows do.
    if (app_ != nullptr) new ShellPaletteInjector(window, app_->environment().appearance());
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(content);
    // These windows have no menu bar to carry the close shortcut; Escape closes them too, as
    // it does a dialog.
    for (const char* keys : {"Ctrl+W", "Escape"}) {
      auto* close = new QShortcut(QKeySequence(QString::fromLatin1(keys)), window);
      QObject::connect(close, &QShortcut::activated, window, &QWidget::close);
    }
    if (size) {
      window->resize(*size);
    } else {
      // Takes its content's size limits.
      layout->setSizeConstraint(QLayout::SetFixedSize);
    }
    placeOnScreen(*window);
  } else {
    delete content;
  }
  window->show();
  window->raise();
  window->activateWindow();
  return window;
}

QWidget* KivoNotesApp::openAbout() {
  // Read afresh each time the content is built; the window takes exactly its content's size.
  auto opener = [scenes = QPointer<KivoNotesApp>(this)](std::string_view id) {
    if (scenes) scenes->openWindow(id);
  };
  return showSingle(about_, new AboutView(AboutInfo::current(), opener), "About Kivo Notes",
                    std::nullopt);
}

QWidget* KivoNotesApp::openWindow(std::string_view id) {
  if (id == "about") return openAbout();
  if (id == "acknowledgements") return openAcknowledgements();
  if (id == "settings") return openSettings();
  return nullptr;
}

QWidget* KivoNotesApp::openAcknowledgements() {
  auto* content =
      new AcknowledgementsView(std::make_unique<AcknowledgementsModel>(ResourceBundle::main()));
  setMinimumWithinScreen(*content, content->minimumSize());
  return showSingle(acknowledgements_, content, "Acknowledgements",
                    QSize(acknowledgementsWidth, acknowledgementsHeight));
}

QWidget* KivoNotesApp::openSettings() {
  // Without a library there is nothing to set: the window stays empty. An open window keeps
  // its content, so none is built for it.
  QWidget* content = nullptr;
  if (app_ == nullptr) {
    content = new QWidget;
  } else if (settings_.isNull()) {
    content = new SettingsView(app_->settings(), app_->environment(), app_->defaults());
  }
  return showSingle(settings_, content, "Settings", std::nullopt);
}

void KivoNotesApp::focusWindowChanged(QWindow* window) {
  focusedWindow_ = nullptr;
  if (window == nullptr) return;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->windowHandle() != window) continue;
    // A sheet or an alert stands for the window it belongs to.
    QWidget* owner = widget;
    while (owner->parentWidget() != nullptr) owner = owner->parentWidget()->window();
    focusedWindow_ = owner;
    return;
  }
}

MainWindowHost* KivoNotesApp::focusedMainWindow() const {
  for (MainWindowHost* window : mainWindows())
    if (window == focusedWindow_.data()) return window;
  return nullptr;
}

NoteWindowHost* KivoNotesApp::focusedNoteWindow() const {
  for (NoteWindowHost* window : noteWindows())
    if (window == focusedWindow_.data()) return window;
  return nullptr;
}

std::optional<MainWindowFocusedValues> KivoNotesApp::mainWindowFocusedValues() const {
  MainWindowHost* host = focusedMainWindow();
  if (host == nullptr || host->mainWindow() == nullptr) return std::nullopt;
  return host->mainWindow()->focusedValues();
}

std::vector<MainWindowHost*> KivoNotesApp::mainWindows() const { return liveWindows(mainWindows_); }

std::vector<NoteWindowHost*> KivoNotesApp::noteWindows() const { return liveWindows(noteWindows_); }

CaptureMenuBarActions KivoNotesApp::menuBarActions() {
  CaptureMenuBarActions actions;
  actions.capture = [this] {
    if (capture_) capture_();
  };
  actions.voiceNote = [this] {
    if (app_ == nullptr) return;
    app_->activate();
    app_->makeVoiceNote();
  };
  actions.nextUp = [this] {
    if (app_ == nullptr) return;
    app_->activate();
    showNextUp(*app_, nullptr);
  };
  actions.openApp = [this] {
    if (app_ != nullptr) {
      MainWindowState* front = app_->frontMainWindow();
      QWidget* window = front != nullptr ? front->window() : nullptr;
      if (window != nullptr) {
        bringToFront(window);
      } else {
        app_->requestWindow(WindowRequest::main());
      }
      app_->activate();
      return;
    }
    for (MainWindowHost* window : mainWindows()) window->activateWindow();
  };
  actions.voiceNoteDisabled = [this] {
    return app_ == nullptr || app_->environment().appLock().isLocked() || app_->isMakingVoiceNote();
  };
  actions.nextUpDisabled = [this] {
    return app_ == nullptr || app_->environment().appLock().isLocked();
  };
  return actions;
}

// Only the settings pane writes the setting; where the desktop has no tray nothing shows.
void KivoNotesApp::syncTrayItem() {
  const bool wanted = captureSettings_.showInMenuBar();
  if (wanted == (trayItem_ != nullptr)) return;
  if (!wanted) {
    trayItem_.reset();
    trayMenu_.reset();
    return;
  }
  trayMenu_ = std::make_unique<CaptureMenuBarMenu>(menuBarActions());
  trayItem_ = std::make_unique<QSystemTrayIcon>(trayIcon());
  trayItem_->setToolTip("Kivo Notes");
  trayItem_->setContextMenu(trayMenu_.get());
  if (QSystemTrayIcon::isSystemTrayAvailable()) trayItem_->show();
}

}  // namespace kivo

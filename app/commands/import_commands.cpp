/*
 * Builds the import items of a menu and keeps them in step with the focused window.
 * addImportCommands creates the items, whose handlers look up the focused window only when they
 * fire, and passes them to a tracker owned by the menu. When File or the submenu opens, the
 * tracker shows and enables items by the rules in ImportCommands, then observes the window's
 * import model and the operation gate until both menus are closed. Files picked in a panel go back
 * to the import model of the window the command started from.
 */
#include "commands/import_commands.h"

#include <QAction>
#include <QKeySequence>
#include <QPointer>
#include <memory>

#include "environment/app_environment.h"
#include "importing/apple_notes_client.h"
#include "importui/import_service.h"
#include "mainwindow/main_window_state.h"
#include "store/setting_key.h"

namespace kivo {

// No executable for the platform gives false before the installation check, so the result is not
// dereferenced when empty.
bool ImportCommands::appleNotesIsAvailable() {
  const auto tool = ScriptingAppleNotesClient::platformExecutable();
  return tool && isInstalledTool(*tool);
}

bool ImportCommands::bearIsAvailable() const {
  return isInstalledTool(window != nullptr ? window->importer()->bearCLIPath()
                                           : SettingKeys::bearCLIPath.defaultValue);
}

// The null test must stay first, as each later test goes through the window. The operation count
// belongs to the environment, so one active operation disables the items even when this window's
// own import is idle.
bool ImportCommands::isDisabled() const {
  if (window == nullptr) return true;
  if (window->importer()->phase().isRunning()) return true;
  AppEnvironment& environment = window->environment();
  if (environment.operations().active() > 0) return true;
  return environment.appLock().isLocked();
}

void ImportCommands::choose(ImportPanel::Source source) const {
  // Needed although the items are also disabled in the menu: while the menus are closed every item
  // is enabled, so the shortcut can arrive during an import or under the lock.
  if (isDisabled()) return;
  // The chosen items go to the window that had the focus, wherever the focus is by then.
  std::weak_ptr<ImportModel> importer = window->importer();
  // Only the Apple Notes export has a mode of its own; notes, Evernote and Notion all go in as
  // plain files.
  const FileImportMode mode = source == ImportPanel::Source::appleNotesExport
                                  ? FileImportMode::appleNotesExport
                                  : FileImportMode::files;
  // On the window whose menu was used; a window without its host yet takes the active one.
  QWidget* host = window->window();
  // The weak pointer lets the window's model go while the panel is up; lock() then gives nothing
  // and the chosen paths are dropped.
  const auto chosen = [importer, mode](std::vector<std::filesystem::path> urls) {
    if (auto model = importer.lock()) model->presentFiles(std::move(urls), mode);
  };
  if (host) {
    ImportPanel::present(source, chosen, host);
  } else {
    ImportPanel::present(source, chosen);
  }
}

namespace {

// Enables the items from the focus while File or the submenu is open, following the window's
// import and the library-wide operations as they change; once both are closed every item is
// enabled again so that a shortcut can act, and each item tests its rule when it fires.
class ImportItemsTracker final : public QObject {
 public:
  ImportItemsTracker(QMenu& menu, QMenu& submenu, CommandPlugins::Focus focus,
                     std::vector<QAction*> items)
      : QObject(&menu), menu_(&menu), submenu_(&submenu), focus_(std::move(focus)) {
    // Kept as guarded pointers, so an action deleted before the tracker reads as null and is
    // skipped by the loops below.
    for (QAction* item : items) items_.emplace_back(item);
    for (QMenu* each : {&menu, &submenu}) {
      connect(each, &QMenu::aboutToShow, this, [this] { shown(); });
      connect(each, &QMenu::aboutToHide, this, [this] {
        // Qt emits aboutToHide while the menu is still visible. Called directly, hidden() would
        // see it as open and keep observing, so the call waits for the event loop.
        QMetaObject::invokeMethod(
            this, [this] { hidden(); }, Qt::QueuedConnection);
      });
    }
  }
  // The observer callbacks capture this tracker, so they have to be removed before it goes.
  ~ImportItemsTracker() override { stopObserving(); }

  // Asks for the focus on each call, so the items follow the window focused now, even if the
  // observed one is another.
  void update() {
    const bool disabled = ImportCommands{focus_().mainWindow}.isDisabled();
    for (const QPointer<QAction>& item : items_)
      if (item) item->setEnabled(!disabled);
  }
  // Only the sources that can work on this computer are offered; the items of exported files
  // always are.
  void showAvailableSources() {
    // One lookup serves both Bear items and their separator, so the three appear and disappear
    // together.
    const bool bear = ImportCommands{focus_().mainWindow}.bearIsAvailable();
    for (const QPointer<QAction>& item : items_) {
      if (!item) continue;
      const QString name = item->objectName();
      if (name == QStringLiteral("importAppleNotes"))
        item->setVisible(ImportCommands::appleNotesIsAvailable());
      if (name == QStringLiteral("importBear") || name == QStringLiteral("pullFromBear") ||
          name == QStringLiteral("pullFromBearSeparator"))
        item->setVisible(bear);
    }
  }

 private:
  // Runs for File and again for the submenu opened inside it. The second run refreshes the items
  // but stops at the flag, since there is room for one pair of tokens only and a second
  // registration would overwrite the first.
  void shown() {
    showAvailableSources();
    update();
    if (observing_) return;
    MainWindowState* window = focus_().mainWindow;
    if (window == nullptr) return;
    // Shared ownership keeps the import model alive until its observer is removed, even if the
    // window goes first. The gate is a plain pointer and has to outlive the observation.
    importer_ = window->importer();
    gate_ = &window->environment().operations();
    importerToken_ = importer_->observe([this] { update(); });
    gateToken_ = gate_->observe([this] { update(); });
    observing_ = true;
  }
  // Closing the submenu while File stays open returns at the first test, and observation goes on.
  // Only when neither menu is visible are the observers removed and the items enabled.
  void hidden() {
    if ((menu_ && menu_->isVisible()) || (submenu_ && submenu_->isVisible())) return;
    stopObserving();
    for (const QPointer<QAction>& item : items_)
      if (item) item->setEnabled(true);
  }
  // The flag makes a repeated call harmless: when the destructor runs after both menus were
  // closed, it returns at once and no token is given back twice.
  void stopObserving() {
    if (!observing_) return;
    observing_ = false;
    importer_->stopObserving(importerToken_);
    gate_->stopObserving(gateToken_);
    importer_.reset();
    gate_ = nullptr;
  }

  QPointer<QMenu> menu_;
  QPointer<QMenu> submenu_;
  CommandPlugins::Focus focus_;
  std::vector<QPointer<QAction>> items_;
  bool observing_ = false;
  std::shared_ptr<ImportModel> importer_;
  LibraryOperationGate* gate_ = nullptr;
  ImportModel::Token importerToken_ = 0;
  LibraryOperationGate::Token gateToken_ = 0;
};

}  // namespace

void addImportCommands(QMenu& menu, const CommandPlugins::Focus& focus) {
  using Source = ImportPanel::Source;
  const auto text = [](const char* title) { return QString::fromUtf8(title); };
  // The handler holds a copy of the focus function rather than a window, so the item acts on
  // whichever main window is focused when it fires, and does nothing without one.
  const auto add = [&](QMenu& into, const char* title, const char* name,
                       std::function<void(MainWindowState&)> perform) {
    QAction* action = into.addAction(text(title));
    // showAvailableSources() finds the live sources by these names, so a name changed here must
    // change there too.
    action->setObjectName(QString::fromUtf8(name));
    QObject::connect(action, &QAction::triggered, action, [focus, perform = std::move(perform)] {
      if (MainWindowState* window = focus().mainWindow) perform(*window);
    });
    return action;
  };
  const auto choose = [](Source source) {
    return [source](MainWindowState& window) { ImportCommands{&window}.choose(source); };
  };

  menu.addSeparator();
  QAction* importNotes =
      add(menu, importCommandText::importNotes, "importNotes", choose(Source::notes));
  importNotes->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_O));
  QMenu* from = menu.addMenu(text(importCommandText::importFrom));
  from->menuAction()->setObjectName(QStringLiteral("importFrom"));
  QAction* bear = add(*from, importCommandText::bear, "importBear",
                      [](MainWindowState& window) { window.importer()->presentBear(); });
  QAction* appleNotes =
      add(*from, importCommandText::appleNotes, "importAppleNotes",
          [](MainWindowState& window) { window.importer()->presentAppleNotes(); });
  QAction* appleNotesExport = add(*from, importCommandText::appleNotesExport,
                                  "importAppleNotesExport", choose(Source::appleNotesExport));
  QAction* evernote =
      add(*from, importCommandText::evernote, "importEvernote", choose(Source::evernote));
  QAction* notion = add(*from, importCommandText::notion, "importNotion", choose(Source::notion));
  QAction* pullSeparator = from->addSeparator();
  pullSeparator->setObjectName(QStringLiteral("pullFromBearSeparator"));
  QAction* pull = add(*from, importCommandText::pullFromBear, "pullFromBear",
                      [](MainWindowState& window) { window.importer()->pullFromBear(false); });
  pull->setShortcut(QKeySequence(Qt::CTRL | Qt::ALT | Qt::SHIFT | Qt::Key_B));
  menu.addSeparator();

  // The menu is the tracker's parent and deletes it. The separator is in the list so that its
  // visibility can follow the Bear items.
  auto* tracker = new ImportItemsTracker(
      menu, *from, focus,
      {importNotes, bear, appleNotes, appleNotesExport, evernote, notion, pullSeparator, pull});
  // Sets the visibility before the first opening. Each later opening repeats it, so a tool
  // installed in the meantime appears without a restart.
  tracker->showAvailableSources();
}

}  // namespace kivo

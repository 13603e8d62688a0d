#include "commands/copy_as_commands.h"

#include <QApplication>
#include <QClipboard>
#include <QEvent>
#include <QMenuBar>
#include <QPointer>
#include <QTimer>

#include "appmodel/app_model.h"
#include "appmodel/main_window_host.h"
#include "copyas/rich_text.h"
#include "editorhost/qt_editor_bridge_controller.h"
#include "mainwindow/main_window.h"
#include "menus/menu_mnemonics.h"
#include "notelist/note_list_view.h"
#include "notewindow/window_states.h"
#include "rendering/shared_renderer.h"

namespace kivo {
namespace {

bool isMovingItem = false;

std::optional<CopyTarget> editorSelection(bool focused, QtEditorBridgeController* editor) {
  if (!focused || editor == nullptr) return std::nullopt;
  const auto session = editor->session();
  const auto& selection = editor->status().selection();
  if (!session || !selection) return std::nullopt;
  auto text = CopyAs::selectedText(session->text(), *selection);
  if (!text) return std::nullopt;
  return CopyTarget::selection(session->noteId(), std::move(*text));
}

bool isCopyItem(const QAction* action) {
  return action->menu() == nullptr && !action->isSeparator() &&
         action->shortcut() == QKeySequence(QKeySequence::Copy);
}

bool isCopyAsItem(const QAction* action) {
  return action->menu() != nullptr &&
         MenuMnemonics::plain(action->text()) == QStringLiteral("Copy As");
}

// Places the submenu again whenever a menu of the bar gains, changes or loses an item.
class PlacementObserver final : public QObject {
 public:
  explicit PlacementObserver(QMenuBar* bar) : QObject(bar), bar_(bar) {}
  void watch(QMenu* menu) {
    if (menu->property("copyAsWatched").toBool()) return;
    menu->setProperty("copyAsWatched", true);
    menu->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    const auto type = event->type();
    if (type == QEvent::ActionAdded || type == QEvent::ActionChanged ||
        type == QEvent::ActionRemoved)
      if (auto* menu = qobject_cast<QMenu*>(watched)) CopyAsCommands::moveCopyAsItem(*menu);
    return QObject::eventFilter(watched, event);
  }

 private:
  QPointer<QMenuBar> bar_;
};

PlacementObserver* observerOf(QMenuBar& bar) {
  for (QObject* child : bar.children())
    if (auto* observer = dynamic_cast<PlacementObserver*>(child)) return observer;
  return new PlacementObserver(&bar);
}

}  // namespace

const char* CopyAsCommands::title(CopyAsFormat format) {
  switch (format) {
    case CopyAsFormat::markdown:
      return "Markdown";
    case CopyAsFormat::html:
      return "HTML";
    case CopyAsFormat::richText:
      break;
  }
  return "Rich Text";
}

CopyAs mainWindowCopyAs(MainWindowState& window) {
  AppEnvironment& environment = window.environment();
  LibraryModel* model = &window.model();
  QPointer<QWidget> host = window.window();
  const bool hadHost = host != nullptr;
  CopyAs copy;
  copy.environment = &environment;
  copy.renderer = &environmentRenderer(environment);
  copy.clipboard = QGuiApplication::clipboard();
  copy.beep = [] { QApplication::beep(); };
  copy.notifyLocked = [model, host, hadHost](std::int64_t locked) {
    // The window may have closed while the notes rendered.
    if (hadHost && host == nullptr) return;
    model->showBanner(LibraryBanner{LibraryBanner::NotesNotCopied{locked}});
  };
  copy.beforeWrite = [] {};
  return copy;
}

void MainWindowState::copySelection(CopyAsFormat format, const std::set<std::string>& ids) {
  std::vector<std::string> ordered;
  for (const auto& item : model_->items())
    if (ids.count(item.id) > 0) ordered.push_back(item.id);
  mainWindowCopyAs(*this).start(format, CopyTarget::notes(std::move(ordered)));
}

std::optional<CopyTarget> MainWindowState::copyTarget() const {
  if (auto selection = editorSelection(bridge_.isEditorFocused(), editor.get())) return selection;
  std::vector<std::string> ids = orderedSelection();
  if (ids.empty()) return std::nullopt;
  return CopyTarget::notes(std::move(ids));
}

bool MainWindowState::canCopy() const {
  if (bridge_.isEditorFocused() && editor && editor->session()) {
    const auto& selection = editor->status().selection();
    if (selection && selection->anchor != selection->head) return true;
  }
  return !model_->selectedNoteIDs().empty();
}

std::optional<CopyTarget> NoteWindowState::copyTarget() const {
  if (!noteExists_) return std::nullopt;
  if (auto selection = editorSelection(isEditorFocused_, editor.get())) return selection;
  return CopyTarget::notes({noteId_});
}

bool CopyAsCommands::canCopy(const CommandFocus& focus) {
  if (focus.mainWindow != nullptr) return focus.mainWindow->canCopy();
  if (focus.noteWindow != nullptr) return focus.noteWindow->noteExists();
  return false;
}

void CopyAsCommands::copy(AppModel* app, const CommandFocus& focus, CopyAsFormat format) {
  if (app == nullptr) return;
  std::optional<CopyTarget> target;
  if (focus.mainWindow != nullptr) target = focus.mainWindow->copyTarget();
  if (!target && focus.noteWindow != nullptr) target = focus.noteWindow->copyTarget();
  if (!target) {
    QApplication::beep();
    return;
  }
  if (focus.mainWindow != nullptr) {
    mainWindowCopyAs(*focus.mainWindow).start(format, std::move(*target));
    return;
  }
  CopyAs copy;
  copy.environment = &app->environment();
  copy.renderer = &environmentRenderer(app->environment());
  copy.clipboard = QGuiApplication::clipboard();
  copy.beep = [] { QApplication::beep(); };
  copy.notifyLocked = [](std::int64_t) {};
  copy.beforeWrite = [] {};
  copy.start(format, std::move(*target));
}

CommandPlugins::Filler CopyAsCommands::filler(AppModel* app) {
  // The note list's "Copy As" items copy the notes the menu was opened on.
  NoteListView::copyAsCommand() = [](QWidget* window, CopyAsFormat format,
                                     const std::set<std::string>& noteIds) {
    auto* host = qobject_cast<MainWindowHost*>(window);
    if (host != nullptr && host->state() != nullptr) host->state()->copySelection(format, noteIds);
  };
  return [app](QMenu& edit, const CommandPlugins::Focus& focus) {
    QMenu* submenu = edit.addMenu(QStringLiteral("Copy As"));
    submenu->setObjectName(QStringLiteral("copyAsMenu"));
    QAction* richText = nullptr;
    for (const CopyAsFormat format : allCopyAsFormats) {
      QAction* item = submenu->addAction(QString::fromUtf8(title(format)));
      QObject::connect(item, &QAction::triggered, submenu,
                       [app, focus, format] { copy(app, focus(), format); });
      if (format == CopyAsFormat::richText) richText = item;
    }
    // Evaluated afresh whenever the Edit menu opens.
    const auto update = [submenu, richText, app, focus] {
      submenu->menuAction()->setEnabled(app != nullptr && canCopy(focus()));
      const bool converts = RichText::converterInstalled();
      richText->setEnabled(converts);
      richText->setText(QString::fromUtf8(converts ? title(CopyAsFormat::richText)
                                                   : RichText::missingConverterTitle));
    };
    QObject::connect(&edit, &QMenu::aboutToShow, submenu, update);
    update();
    moveCopyAsItem(edit);
    // Once the bar is complete, its menus are watched for items that would push it away.
    QTimer::singleShot(0, submenu, [menu = QPointer<QMenu>(&edit)] {
      if (menu == nullptr) return;
      for (QWidget* parent = menu->parentWidget(); parent != nullptr;
           parent = parent->parentWidget())
        if (auto* bar = qobject_cast<QMenuBar*>(parent)) return placeCopyAsMenus(*bar);
      CopyAsCommands::moveCopyAsItem(*menu);
    });
  };
}

bool CopyAsCommands::moveCopyAsItem(QMenu& menu) {
  if (isMovingItem) return false;
  const QList<QAction*> actions = menu.actions();
  qsizetype copy = -1;
  qsizetype copyAs = -1;
  for (qsizetype i = 0; i < actions.size(); ++i) {
    if (copy < 0 && isCopyItem(actions[i])) copy = i;
    if (copyAs < 0 && isCopyAsItem(actions[i])) copyAs = i;
  }
  if (copy < 0 || copyAs < 0 || copyAs == copy + 1) return false;
  isMovingItem = true;
  QAction* item = actions[copyAs];
  menu.removeAction(item);
  const QList<QAction*> remaining = menu.actions();
  const qsizetype after = remaining.indexOf(actions[copy]) + 1;
  menu.insertAction(after < remaining.size() ? remaining[after] : nullptr, item);
  isMovingItem = false;
  return true;
}

void CopyAsCommands::placeCopyAsMenus(QMenuBar& bar) {
  PlacementObserver* observer = observerOf(bar);
  for (QAction* top : bar.actions()) {
    QMenu* menu = top->menu();
    if (menu == nullptr) continue;
    observer->watch(menu);
    moveCopyAsItem(*menu);
  }
}

}  // namespace kivo

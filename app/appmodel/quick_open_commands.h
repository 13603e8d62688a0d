#pragma once

#include <QAction>
#include <QThreadPool>
#include <QWidget>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/qt_pool_worker.h"
#include "db/observation_token.h"
#include "quickopen/quick_open_controller.h"
#include "quickopen/quick_open_model.h"
#include "quickopen/template_recents.h"
#include "store/workspace.h"

namespace kivo {

class AppModel;
class MainWindowState;
class NoteWindowState;

// The window a panel session acts on, fixed when the panel opens.
struct QuickOpenOrigin {
  MainWindowState* mainWindow = nullptr;
  NoteWindowState* noteWindow = nullptr;
  bool isNone() const noexcept { return mainWindow == nullptr && noteWindow == nullptr; }
};

// Quick open and the template picker as the application runs them: the two commands ("Quick
// Open…", Ctrl+O, and "New Note from Template…"), their panels, the index each showing loads, and
// what a chosen result does. Both panels close when the app locks. Main thread only.
class QuickOpenCommands {
 public:
  // The workspace, and the tag tree a window already holds for it, if any.
  using IndexLoader =
      std::function<void(const std::optional<Workspace>&, std::optional<std::vector<TagNode>>,
                         std::function<void(std::optional<QuickOpen>, std::exception_ptr)>)>;

  explicit QuickOpenCommands(AppModel& app);
  ~QuickOpenCommands();
  QuickOpenCommands(const QuickOpenCommands&) = delete;
  QuickOpenCommands& operator=(const QuickOpenCommands&) = delete;

  // For the File menu; disabled while the app is locked.
  QAction* quickOpenAction() const noexcept { return quickOpenAction_.get(); }
  QAction* newNoteFromTemplateAction() const noexcept { return templateAction_.get(); }
  // Ctrl+O over this window opens quick open.
  void installShortcut(QWidget* window);

  QuickOpenController& quickOpen() noexcept { return quickOpen_; }
  QuickOpenController& templatePicker() noexcept { return templatePicker_; }
  TemplateRecents& templateRecents() noexcept { return templateRecents_; }
  // Asks for the title a template needs; the modal prompt unless replaced.
  std::function<std::optional<std::string>(const std::string& templateName)> askForTemplateTitle;
  // Reads the index of one showing; the library read on a worker unless replaced.
  IndexLoader loadIndex;
  // How many index loads were started.
  int indexLoadsStarted() const noexcept { return indexLoadsStarted_; }

  void showQuickOpen(MainWindowState* main, NoteWindowState* note);
  void showTemplatePicker(MainWindowState* main, NoteWindowState* note);
  void presentQuickOpen(std::shared_ptr<QuickOpenModel> model, QuickOpenController& controller,
                        MainWindowState* main, NoteWindowState* note);
  void chooseQuickOpenResult(const QuickOpenResult& result, bool newWindow,
                             const QuickOpenOrigin& origin);
  std::optional<Workspace> quickOpenWorkspace(const QuickOpenOrigin& origin) const;
  // The main window whose workspace quick open searches, if any.
  MainWindowState* quickOpenWindow(const QuickOpenOrigin& origin) const;
  MainWindowState* mainWindowForChoice(const QuickOpenOrigin& origin);
  // Before the lock covers the windows.
  void closeForLock();

  // The windows that have the keyboard now, as the commands act on them.
  MainWindowState* focusedMainWindow() const;
  NoteWindowState* focusedNoteWindow() const;

 private:
  void show(QuickOpenController& controller, MainWindowState* main, NoteWindowState* note,
            bool picker);
  // A window state of the origin that has since closed counts as none.
  QuickOpenOrigin live(const QuickOpenOrigin& origin) const;
  void updateEnabled();

  AppModel& app_;
  QuickOpenController quickOpen_;
  QuickOpenController templatePicker_;
  TemplateRecents templateRecents_;
  // Its own pool, so that no index read outlives the commands.
  QThreadPool pool_;
  QtPoolWorker worker_{&pool_};
  std::unique_ptr<QAction> quickOpenAction_;
  std::unique_ptr<QAction> templateAction_;
  ObservationToken lockObservation_;
  // The open quick open panel's window's sidebar, for the tag trees it reads.
  ObservationToken sidebarTreeObservation_;
  int indexLoadsStarted_ = 0;
  std::shared_ptr<QuickOpenCommands*> self_ = std::make_shared<QuickOpenCommands*>(this);
};

}  // namespace kivo

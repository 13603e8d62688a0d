/*
 * Connects an open-files handler to the running application. attachOpenFiles subscribes the
 * handler to the lock, fills a target with callbacks for the import, the gate, the sessions and
 * the windows, and hands it over complete. Callbacks that need the model hold it weakly and have
 * an answer for when it is gone; those that need only the environment hold a plain reference, so
 * the environment must outlive them. Showing a note also schedules a check that a main window
 * exists.
 */
#include "commands/open_files_app.h"

#include <QMessageBox>
#include <QPointer>

#include "appmodel/app_model.h"
#include "common/modal_open.h"
#include "environment/app_environment.h"
#include "mainwindow/main_window_state.h"

namespace kivo {

namespace {

constexpr auto kWindowCheckDelay = std::chrono::milliseconds(500);

// Linux has no reopen event: when no main window came up for the note, one is asked for.
void ensureMainWindow(const std::weak_ptr<AppModel*>& weak, std::function<void()> reopen) {
  auto model = weak.lock();
  if (!model || !(*model)->liveMainWindows().empty()) return;
  AppEnvironment& environment = (*model)->environment();
  auto timer = std::make_shared<Timer>();
  *timer = environment.clock().schedule(
      kWindowCheckDelay, environment.main(), [weak, reopen = std::move(reopen), timer] {
        // Everything is asked again after the delay: in that half second the model can go, the
        // lock can come on or a window can appear, and each of these cancels the reopening.
        auto model = weak.lock();
        if (!model) return;
        AppModel& app = **model;
        if (app.environment().appLock().isLocked() || !app.liveMainWindows().empty() ||
            app.hasWindowOpener())
          return;
        if (reopen) reopen();
      });
  timer->detach();
}

}  // namespace

void attachOpenFiles(OpenFilesHandler& handler, AppModel& app, std::function<void()> reopen) {
  AppEnvironment& environment = app.environment();
  OpenFilesHandler* self = &handler;
  // Both handlers live as long as the lock: the handler lives as long as the process.
  (void)environment.appLock().onWillLock([self] { self->cancelRunningBatch(); });
  (void)environment.appLock().onDidUnlock([self] { self->drain(); });
  const std::weak_ptr<AppModel*> weak = app.weakSelf();

  OpenFilesHandler::Target target;
  target.service = std::make_shared<LiveImportService>(environment.store(), environment.paths());
  // A model that is gone answers as locked, so the pointer is tested before it is followed.
  target.isLocked = [weak] {
    auto model = weak.lock();
    return !model || (*model)->environment().appLock().isLocked();
  };
  // These three callbacks share the gate that ImportCommands::isDisabled() reads, so each begin
  // needs its matching end.
  target.isBusy = [&environment] { return environment.operations().active() > 0; };
  target.beginOperation = [&environment] { environment.operations().begin(); };
  target.endOperation = [&environment] { environment.operations().end(); };
  target.prepare = [&environment] { environment.flushAllSessions(); };
  target.didImport = [weak] {
    auto model = weak.lock();
    if (!model) return;
    if (MainWindowState* window = (*model)->frontMainWindow()) window->model().refresh();
  };
  target.show = [weak, reopen](const std::string& noteId) {
    auto model = weak.lock();
    if (!model) return false;
    OpenNoteRequest request;
    request.noteId = noteId;
    request.showWindow = true;
    // An unset openNote hook counts as not shown. The window check follows either way, as it does
    // not depend on this result.
    const bool shown = (*model)->openNote && (*model)->openNote(request);
    ensureMainWindow(weak, reopen);
    return shown;
  };
  target.report = presentOpenFilesReport;
  handler.setTarget(std::move(target));
}

// The alert lives on the heap and deletes itself when closed, so nothing else may delete it.
// `closed` may be empty.
void presentOpenFilesReport(const ImportSummary& summary, std::function<void()> closed) {
  auto* alert = new QMessageBox(QMessageBox::Warning, QString::fromStdString(summary.title),
                                QString::fromStdString(summary.title), QMessageBox::Ok);
  alert->setObjectName(QStringLiteral("openFilesReport"));
  alert->setInformativeText(QString::fromStdString(OpenFilesHandler::reportText(summary)));
  alert->setAttribute(Qt::WA_DeleteOnClose);
  QObject::connect(alert, &QMessageBox::finished, alert, [closed = std::move(closed)] {
    if (closed) closed();
  });
  openModal(*alert);
}

}  // namespace kivo

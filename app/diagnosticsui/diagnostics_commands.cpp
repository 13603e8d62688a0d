#include "diagnosticsui/diagnostics_commands.h"

#include <QApplication>
#include <QClipboard>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QUrl>

#include "desktopfiles/show_in_files.h"
#include "foundation/app_identity.h"

namespace kivo {

void addDiagnosticsCommands(QMenu& menu, DiagnosticsController* controller) {
  menu.addSeparator();
  QAction* show = menu.addAction("Show Diagnostic Reports in Files");
  QAction* copy = menu.addAction("Copy Diagnostics Summary");
  show->setEnabled(controller != nullptr);
  copy->setEnabled(controller != nullptr);
  if (controller == nullptr) return;
  QObject::connect(show, &QAction::triggered, show,
                   [controller] { controller->showReportsInFiles(); });
  QObject::connect(copy, &QAction::triggered, copy, [controller] { controller->copySummary(); });
}

void addDiagnosticsCommands(QMenu& menu) {
  addDiagnosticsCommands(menu, DiagnosticsController::current());
}


std::unique_ptr<DiagnosticsController> makeDesktopDiagnosticsController() {
  auto information = ResourceBundle::main().information();
  DiagnosticsVersions versions = DiagnosticsController::versions(information);
  DiagnosticsStore store(DiagnosticsLocation::defaultFolder(), DiagnosticsRetention::standard);
  CrashHandler::install(store.folder(), versions);
  DiagnosticsController::Parts parts;
  parts.store = store;
  parts.source = std::make_shared<SystemDiagnosticsSource>(
      store.folder(), versions, std::filesystem::read_symlink("/proc/self/exe"));
  parts.appName = AppIdentity::current() == AppIdentity::dev ? "Kivo Notes Dev" : "Kivo Notes";
  parts.appVersion = DiagnosticsController::versionText(information);
  parts.osVersion = versions.osVersion;
  parts.openFolder = showInFiles;
  parts.copyText = [](const std::string& text) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(QString::fromStdString(text));
  };
  parts.makeWatchdog = [versions](HangWatchdog::OnHang onHang) {
    auto watchdog = std::make_unique<HangWatchdog>(
        [](std::function<void()> task) {
          if (QCoreApplication* app = QCoreApplication::instance()) {
            QMetaObject::invokeMethod(app, std::move(task), Qt::QueuedConnection);
          }
        },
        std::move(onHang), versions);
    watchdog->start();
    return watchdog;
  };
  return std::make_unique<DiagnosticsController>(std::move(parts));
}

}  // namespace kivo

#include "commands/getting_started_commands.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <string>

#include "appmodel/app_model.h"
#include "foundation/log.h"
#include "gettingstarted/getting_started_notes.h"

namespace kivo {

namespace {

void showAlert(const QString& message, const QString& informative) {
  QMessageBox alert(QMessageBox::Warning, QApplication::applicationDisplayName(), message);
  alert.setWindowModality(Qt::ApplicationModal);
  alert.setInformativeText(informative);
  alert.setDefaultButton(alert.addButton("OK", QMessageBox::AcceptRole));
  alert.exec();
}

}  // namespace

GettingStartedCommands::GettingStartedCommands(AppModel* app, Alert alert)
    : app_(app), alert_(alert ? std::move(alert) : Alert(showAlert)) {}

bool GettingStartedCommands::isEnabled() const {
  return app_ != nullptr && !app_->environment().appLock().isLocked();
}

void GettingStartedCommands::restoreGettingStartedNotes() {
  if (!isEnabled()) return;
  GettingStartedRestoration restoration;
  try {
    restoration = GettingStartedNotes::restore(app_->environment().store());
  } catch (const std::exception& error) {
    Log::of("app").error(std::string("could not restore the getting started notes: ") +
                         error.what());
    alert_("The getting started notes could not be added",
           "Your notes were not changed. Try again in a moment.");
    return;
  }
  if (!restoration.changedLibrary()) {
    alert_("Nothing to restore", "All the getting started notes are already in your library.");
    return;
  }
  // The front main window comes forward showing the tag, or the next one made shows it.
  app_->showTagInMainWindow(std::string(GettingStartedNotes::tagPath));
}

}  // namespace kivo

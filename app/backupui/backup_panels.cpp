/*
 * Supplies the two file panels that the backup model asks for a path, built on Qt's file dialog.
 * Each factory returns a function that configures a dialog and returns without waiting for the
 * user. The model's callback is answered when the dialog finishes, with a path on acceptance and
 * with none otherwise. The name given to a panel selects the directory it opens in and the one it
 * remembers.
 */
#include "backupui/backup_panels.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <memory>

#include "common/modal_open.h"
#include "common/panel_directory.h"

namespace kivo {
namespace fs = std::filesystem;

namespace {

// Runs the dialog without blocking and answers once it closes; Accepted gives its file.
void present(QFileDialog* dialog, const char* name, BackupModel::PanelResult done) {
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // Shared so that the const handler can empty the callback it holds, which a plain captured copy
  // would not allow.
  auto answer = std::make_shared<BackupModel::PanelResult>(std::move(done));
  // The handler keeps name as a bare pointer until the dialog closes, so callers must pass a
  // string that lives that long, such as a literal.
  QObject::connect(dialog, &QDialog::finished, dialog, [dialog, name, answer](int result) {
    if (!*answer) return;
    if (result == QDialog::Accepted) rememberPanelDirectory(name, *dialog);
    std::optional<fs::path> url;
    const QStringList files = dialog->selectedFiles();
    if (result == QDialog::Accepted && !files.isEmpty())
      url = fs::path(QDir::cleanPath(files.first()).toStdString());
    // Empties the stored callback before calling it, so a repeated finished signal, even one
    // raised during the call, cannot answer twice.
    std::exchange(*answer, nullptr)(std::move(url));
  });
  openModal(*dialog);
}

QFileDialog* makeDialog(const QString& title, const char* name) {
  // Without an active window the parent is null and the dialog stands alone; deletion on close
  // frees it either way.
  auto* dialog = new QFileDialog(QApplication::activeWindow(), title);
  dialog->setDirectory(panelDirectory(name));
  dialog->setNameFilter(BackupPanels::nameFilter());
  dialog->setObjectName(QStringLiteral("backupPanel"));
  return dialog;
}

}  // namespace

// Lists both extensions, so backups with the legacy one can still be chosen.
QString BackupPanels::nameFilter() {
  return QStringLiteral("Kivo Notes Backup (*.%1 *.%2)")
      .arg(QString::fromLatin1(BackupModel::backupExtension),
           QString::fromLatin1(BackupModel::legacyBackupExtension));
}

BackupModel::SavePanel BackupPanels::savePanel() {
  return [](const std::string& suggestedName, BackupModel::PanelResult done) {
    QFileDialog* dialog = makeDialog(QStringLiteral("Backup Notes"), "backup");
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    // AnyFile accepts a name that does not exist yet, which a new backup needs.
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setLabelText(QFileDialog::Accept, QStringLiteral("Save Backup"));
    dialog->setAccessibleDescription(
        QStringLiteral("Save a full copy of your notes, tags and attachments."));
    // Added when the user types a name without an extension; the suggested name already carries
    // it.
    dialog->setDefaultSuffix(QString::fromLatin1(BackupModel::backupExtension));
    dialog->selectFile(QString::fromStdString(suggestedName));
    present(dialog, "backup", std::move(done));
  };
}

BackupModel::OpenPanel BackupPanels::openPanel() {
  return [](BackupModel::PanelResult done) {
    QFileDialog* dialog = makeDialog(QStringLiteral("Restore Backup"), "restore");
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    // Limits the choice to one file that exists, so the path handed to the check was present when
    // chosen.
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setLabelText(QFileDialog::Accept, QStringLiteral("Choose"));
    dialog->setAccessibleDescription(QStringLiteral("Choose a Kivo Notes backup file."));
    present(dialog, "restore", std::move(done));
  };
}

}  // namespace kivo

#pragma once

#include <QString>

#include "backupui/backup_model.h"

class QWidget;

namespace kivo {

// The file dialogs of the backup flows: a sheet on the active window when there is one,
// otherwise a window of their own; answered later, never run in a loop of their own.
struct BackupPanels {
  // "Kivo Notes Backup (*.kivonotes-backup *.morvelin-backup)".
  static QString nameFilter();
  // Titled "Backup Notes", accepting with "Save Backup", the suggested name filled in.
  static BackupModel::SavePanel savePanel();
  // Titled "Restore Backup", accepting with "Choose"; one existing file.
  static BackupModel::OpenPanel openPanel();
};

}  // namespace kivo

#pragma once

// Going through a window's backup flows from inside the application's process, as a person
// does: the file panel answered with a typed path, a chosen backup restored over every note.

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <memory>

#include "backupui/backup_model.h"

namespace kivo::test {

// Answers the file panel that is up with `file`, as a person typing its path does; false when
// none is up.
inline bool answerFilePanel(const std::filesystem::path& file) {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    auto* dialog = qobject_cast<QFileDialog*>(widget);
    if (!dialog || !dialog->isVisible()) continue;
    auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    if (!name) return false;
    dialog->setDirectory(QString::fromStdString(file.parent_path().string()));
    name->setText(QString::fromStdString(file.string()));
    static_cast<QDialog*>(dialog)->accept();
    return true;
  }
  return false;
}

// Starts a backup or a restore of `model` into or from `file`: the panel is answered with it,
// a backup chosen to restore replaces every note, confirmed. `changed` hears each phase the
// model enters, the panel's absence as `failed`; the answer stops it.
inline BackupModel::Token backUpOrRestore(BackupModel& model, bool restoring, const std::filesystem::path& file,
                            std::function<void(BackupModel::Phase::Kind)> changed) {
  using Kind = BackupModel::Phase::Kind;
  // Shared: the model may call a copy of the observer.
  auto seen = std::make_shared<Kind>(Kind::idle);
  const BackupModel::Token token = model.observe([&model, changed, seen] {
    if (model.phase().kind == *seen) return;  // another field changed
    *seen = model.phase().kind;
    if (*seen == Kind::review) {
      model.setMode(BackupRestoreMode::replaceAll);
      QTimer::singleShot(0, [&model] {
        model.restore();
        model.confirmReplace();
      });
    }
    changed(*seen);
  });
  restoring ? model.beginRestore() : model.beginBackup();
  QTimer::singleShot(0, [file, changed] {
    if (!answerFilePanel(file)) changed(Kind::failed);
  });
  return token;
}

}  // namespace kivo::test

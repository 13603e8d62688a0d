#pragma once

#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <filesystem>
#include <optional>
#include <tuple>

#include "backupui/backup_model.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace kivo {

// The sheet of a window's backup and restore flows: progress, the review of a chosen backup
// with its mode and passwords, the replace confirmation, and the outcome. It decides nothing:
// it shows the model and calls its actions.
class RestoreSheet final : public QDialog {
 public:
  using Reveal = std::function<void(const std::filesystem::path&)>;

  RestoreSheet(BackupModel& model, Reveal reveal, QWidget* parent);
  ~RestoreSheet() override;

  // "Backup Saved", "Restore Backup", …; empty while idle or choosing.
  static QString title(const BackupModel::Phase& phase);
  // Selects the file in the desktop's file manager, else opens its folder.
  static void revealInFinder(const std::filesystem::path& file);

  QLabel* titleLabel() const noexcept { return title_; }
  QMessageBox* confirmationAlert() const noexcept { return alert_; }
  // Escape: Cancel in the review, the restore's Cancel while offered, Done on a result.
  void reject() override;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void rebuild();
  void syncAlert();
  QWidget* phaseView();
  QWidget* reviewView(const BackupModel::OpenedBackup& opened);
  QWidget* progressRow(const QString& text);
  QWidget* cancelRow();
  QWidget* buttonRow(std::initializer_list<QPushButton*> leading, QPushButton* trailing);
  QPushButton* doneButton();

  BackupModel& model_;
  Reveal reveal_;
  QLabel* title_;
  QWidget* body_ = nullptr;
  QVBoxLayout* layout_;
  QPointer<QMessageBox> alert_;
  // What the body shows; typing a password rebuilds nothing.
  std::optional<std::tuple<BackupModel::Phase, BackupRestoreMode, bool, bool>> shown_;
  BackupModel::Token observation_ = 0;
};

// Keeps the sheet up on `window` while the model is neither idle nor choosing.
class BackupPresentation final {
 public:
  BackupPresentation(BackupModel& backup, QWidget* window,
                     RestoreSheet::Reveal reveal = RestoreSheet::revealInFinder);
  ~BackupPresentation();
  BackupPresentation(const BackupPresentation&) = delete;
  BackupPresentation& operator=(const BackupPresentation&) = delete;
  RestoreSheet* sheet() const noexcept { return sheet_; }

 private:
  void sync();
  BackupModel& backup_;
  QWidget* window_;
  RestoreSheet::Reveal reveal_;
  QPointer<RestoreSheet> sheet_;
  BackupModel::Token observation_ = 0;
};

}  // namespace kivo

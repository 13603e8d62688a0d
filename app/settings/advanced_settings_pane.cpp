#include "settings/advanced_settings_pane.h"

#include <QCheckBox>
#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLocale>
#include <QMessageBox>
#include <QUrl>

#include "common/readable_text.h"
#include "common/settings_form.h"
#include "desktopfiles/show_in_files.h"
#include "diagnosticsui/diagnostics_commands.h"
#include "settings/settings_model.h"
#include "settings/settings_view.h"

namespace kivo {
namespace {

QLabel* warningLabel() {
  auto* label = new QLabel;
  label->setWordWrap(true);
  tintText(*label, QColor(0xd9, 0x82, 0x2b));
  return label;
}

void openFolder(const std::filesystem::path& folder) {
  QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(folder.string())));
}

QWidget* buttons(const std::vector<QPushButton*>& items) {
  auto* box = new QWidget;
  auto* layout = new QHBoxLayout(box);
  layout->setContentsMargins(0, 0, 0, 0);
  for (auto* item : items) layout->addWidget(item);
  layout->addStretch();
  return box;
}

}  // namespace

AdvancedSettingsPane::AdvancedSettingsPane(SettingsModel& settings, AppEnvironment& environment,
                                           QWidget* parent)
    : QWidget(parent),
      settings_(settings),
      environment_(environment),
      model_(environment, showInFiles) {
  model_.requestUnlock = [this] { showUnlockSheet(); };
  auto* layout = new QVBoxLayout(this);

  auto* bear = new SettingsSection("Bear");
  bearPath_ = new QLineEdit;
  bearPath_->setObjectName("advanced.bearcli");
  bearPath_->setAccessibleName("bearcli");
  bearPath_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  bearPath_->setPlaceholderText("None");
  auto* choose = new QPushButton("Choose…");
  auto* pathRow = new QWidget;
  auto* pathLayout = new QHBoxLayout(pathRow);
  pathLayout->setContentsMargins(0, 0, 0, 0);
  pathLayout->addWidget(bearPath_, 1);
  pathLayout->addWidget(choose);
  bear->rows()->addRow("bearcli", pathRow);
  auto* pull = new QCheckBox("Pull from Bear at launch");
  pull->setChecked(settings_.snapshot().pullFromBearAtLaunch);
  bear->rows()->addRow(pull);
  bearWarning_ = warningLabel();
  bearWarning_->setObjectName("advanced.bearWarning");
  bearWarning_->setText("No bearcli at this path.");
  bear->outer()->addWidget(bearWarning_);
  bear->addFooter("Kivo Notes only reads from Bear, using Bear’s own command line tool.");
  layout->addWidget(bear);
  connect(bearPath_, &QLineEdit::textEdited, this, [this](const QString& text) {
    settings_.binding(&Settings::Snapshot::bearCLIPath, SettingKeys::bearCLIPath)
        .set(text.toStdString());
    refreshBear();
  });
  connect(pull, &QCheckBox::toggled, this, [this](bool on) {
    settings_.binding(&Settings::Snapshot::pullFromBearAtLaunch, SettingKeys::pullFromBearAtLaunch)
        .set(on);
  });
  connect(choose, &QPushButton::clicked, this, [this] {
    QFileDialog panel(this, "Choose bearcli.");
    panel.setFileMode(QFileDialog::ExistingFile);
    const std::filesystem::path folder =
        std::filesystem::path(settings_.snapshot().bearCLIPath).parent_path();
    panel.setDirectory(folder.empty() ? QDir::homePath() : QString::fromStdString(folder.string()));
    if (panel.exec() == QDialog::Accepted && !panel.selectedFiles().isEmpty()) {
      settings_.set(SettingKeys::bearCLIPath, panel.selectedFiles().front().toStdString());
      refreshBear();
    }
  });

  recovery_ = new SettingsSection("Recovered Edit Journals");
  recovery_->setObjectName("advanced.recovery");
  layout->addWidget(recovery_);

  auto* backups = new SettingsSection("Backups");
  lastBackup_ = new QLabel;
  lastBackup_->setObjectName("advanced.lastBackup");
  lastBackup_->setForegroundRole(QPalette::PlaceholderText);
  backups->rows()->addRow("Last daily copy", lastBackup_);
  auto* showBackups = new QPushButton("Show Backups in Files");
  backups->rows()->addRow("Backups folder", buttons({showBackups}));
  backupFailure_ = warningLabel();
  backups->outer()->addWidget(backupFailure_);
  backups->addFooter(
      "Daily copies of the database (attachments are not included). Use File ▸ Backup Notes… for "
      "a full backup.");
  layout->addWidget(backups);
  connect(showBackups, &QPushButton::clicked, this,
          [this] { openFolder(environment_.paths().root / "Backups"); });

  auto* data = new SettingsSection("Data");
  auto* openData = new QPushButton("Open Data Folder");
  data->rows()->addRow("Library", buttons({openData}));
  layout->addWidget(data);
  connect(openData, &QPushButton::clicked, this, [this] { openFolder(environment_.paths().root); });

  auto* diagnostics = new SettingsSection("Diagnostics");
  auto* showReports = new QPushButton("Show Diagnostic Reports in Files");
  auto* copySummary = new QPushButton("Copy Diagnostics Summary");
  showReports->setEnabled(DiagnosticsController::current() != nullptr);
  copySummary->setEnabled(DiagnosticsController::current() != nullptr);
  diagnostics->rows()->addRow("Reports", buttons({showReports, copySummary}));
  diagnostics->addFooter(
      "If the app crashes or stops responding, Kivo Notes keeps a technical report with the stack "
      "and the app version, never your notes, in a folder on this computer and sends nothing. "
      "You decide whether to share them.");
  layout->addWidget(diagnostics);
  connect(showReports, &QPushButton::clicked, this, [] {
    if (auto* controller = DiagnosticsController::current()) controller->showReportsInFiles();
  });
  connect(copySummary, &QPushButton::clicked, this, [] {
    if (auto* controller = DiagnosticsController::current()) controller->copySummary();
  });
  layout->addStretch();

  settingsObservation_ = settings_.observe([this] { refreshBear(); });
  refreshBear();
  reload();
}

void AdvancedSettingsPane::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  reload();
}

void AdvancedSettingsPane::reload() {
  model_.load();
  refreshRecovery();
  refreshBackups();
}

void AdvancedSettingsPane::refreshBear() {
  const std::string& path = settings_.snapshot().bearCLIPath;
  if (bearPath_->text().toStdString() != path) bearPath_->setText(QString::fromStdString(path));
  // No path is no choice yet, not a wrong one.
  bearWarning_->setVisible(!path.empty() && !AdvancedSettings::isExecutableFile(path));
}

void AdvancedSettingsPane::refreshBackups() {
  if (const auto& date = model_.lastBackup()) {
    auto ms = millisecondsSinceEpoch(*date);
    lastBackup_->setText(
        QLocale().toString(QDateTime::fromMSecsSinceEpoch(ms).toLocalTime(), QLocale::ShortFormat));
  } else {
    lastBackup_->setText("None yet");
  }
  const auto& failure = environment_.dailyBackupFailure();
  backupFailure_->setVisible(failure.has_value());
  if (failure)
    backupFailure_->setText(QString::fromStdString("The last daily copy failed: " + *failure));
}

void AdvancedSettingsPane::refreshRecovery() {
  auto heightNow = [this] {
    return layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(width())
                                         : sizeHint().height();
  };
  const int before = heightNow();
  delete recoveryRows_;
  recoveryRows_ = new QWidget;
  auto* rows = new QFormLayout(recoveryRows_);
  rows->setContentsMargins(0, 0, 0, 0);
  if (model_.isEmpty()) {
    auto* empty = new QLabel(qtext(AdvancedSettings::emptyText));
    empty->setObjectName("advanced.recoveryEmpty");
    empty->setForegroundRole(QPalette::PlaceholderText);
    rows->addRow(empty);
  }
  for (auto& row : model_.recoveryRows()) {
    std::vector<QPushButton*> items;
    for (auto& button : row.buttons) {
      auto* item = new QPushButton(QString::fromStdString(button.title));
      if (!button.accessibleName.empty()) {
        item->setAccessibleName(QString::fromStdString(button.accessibleName));
      }
      item->setEnabled(static_cast<bool>(button.action));
      connect(item, &QPushButton::clicked, this, [this, action = button.action] {
        if (!action) return;
        action();
        presentAlerts();
        QMetaObject::invokeMethod(
            this, [this] { refreshRecovery(); }, Qt::QueuedConnection);
      });
      items.push_back(item);
    }
    auto* line = new QWidget;
    auto* lineLayout = new QHBoxLayout(line);
    lineLayout->setContentsMargins(0, 0, 0, 0);
    auto* label = new QLabel(QString::fromStdString(row.label));
    label->setObjectName("advanced.recoveryRow");
    // File names have no break points: a long one is cut at the edge, never wrapped.
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    label->setToolTip(label->text());
    lineLayout->addWidget(label, 1);
    for (auto* item : items) lineLayout->addWidget(item);
    rows->addRow(line);
  }
  if (const auto& notice = model_.recoveryNotice()) {
    auto* text = new QLabel(QString::fromStdString(*notice));
    text->setObjectName("advanced.recoveryNotice");
    text->setWordWrap(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    text->setForegroundRole(QPalette::PlaceholderText);
    rows->addRow(text);
  }
  recovery_->outer()->insertWidget(0, recoveryRows_);
  // Shown now, not on Qt's later pass, so that the height below already counts the rows.
  recoveryRows_->show();
  if (recovery_->outer()->count() == 2) {
    recovery_->addFooter(
        "Edits that could not be applied at launch are kept here for manual recovery.");
  }
  // The settings window fixes its height for the pane it shows; rows that come or go change it.
  const int after = heightNow();
  SettingsView* view = window() != nullptr ? window()->findChild<SettingsView*>() : nullptr;
  if (view != nullptr && after != before && view->height() > 0) {
    view->setFixedHeight(view->height() + after - before);
    if (window() != view) window()->adjustSize();
  }
}

void AdvancedSettingsPane::presentAlerts() {
  auto ask = [this](const char* title, const std::string& message, const char* confirm,
                    bool destructive) {
    QMessageBox box(QMessageBox::Warning, title, QString::fromStdString(message),
                    QMessageBox::NoButton, this);
    box.addButton("Cancel", QMessageBox::RejectRole);
    QPushButton* yes = box.addButton(
        confirm, destructive ? QMessageBox::DestructiveRole : QMessageBox::AcceptRole);
    box.exec();
    return box.clickedButton() == yes;
  };
  if (model_.selectedSingle()) {
    if (ask("Remove saved journal files?",
            "The recovered note remains in Notes. The original journal files will be removed.",
            "Remove Files", true)) {
      model_.confirmRemoveSingle();
    }
  } else if (model_.selectedVariantGroup()) {
    if (ask("Remove saved recovery source files?",
            "The saved recovery variants stay in Notes. The original journal files will be "
            "removed.",
            "Remove Files", false)) {
      model_.confirmRemoveVariants();
    }
  } else if (const auto& plan = model_.selectedVariantQuarantine()) {
    if (ask("Move recovery files aside?", AdvancedSettings::moveAsideMessage(*plan), "Move Files",
            false)) {
      model_.confirmMoveAside();
    }
  }
  model_.cancelAlerts();
}

// The Note Password sheet for recovery. Unlocking replays the journals that waited for the key
// (the environment does that on every unlock); the rows are then read again.
void AdvancedSettingsPane::showUnlockSheet() {
  finishUnlockSheet();
  auto sheet = PasswordSheetModel::make(
      PasswordSheetModel::Kind::unlock(PasswordSheetModel::Purpose::recoverJournals),
      environment_.vault());
  sheet->openScope();
  const QPointer<AdvancedSettingsPane> pane(this);
  sheet->onSuccess = [pane](std::function<void()> done) {
    if (pane) {
      pane->finishUnlockSheet();
      pane->reload();
    }
    done();
  };
  sheet->onCancel = [pane] {
    if (pane) pane->finishUnlockSheet();
  };
  unlockSheet_ = sheet;
  auto* view = new PasswordSheetView(sheet, window());
  view->setWindowModality(Qt::WindowModal);
  unlockView_ = view;
  view->show();
}

void AdvancedSettingsPane::finishUnlockSheet() {
  if (unlockSheet_) {
    const auto sheet = std::exchange(unlockSheet_, nullptr);
    sheet->clearFields();
    sheet->closeScope();
  }
  if (unlockView_) {
    unlockView_->hide();
    unlockView_->deleteLater();
    unlockView_.clear();
  }
}

}  // namespace kivo

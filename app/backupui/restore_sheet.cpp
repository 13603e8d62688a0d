#include "backupui/restore_sheet.h"

#include <QButtonGroup>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QUrl>
#include <QVBoxLayout>

#include "common/modal_open.h"
#include "common/readable_text.h"
#include "common/secret_line_edit.h"
#include "common/window_placement.h"
#include "desktopfiles/show_in_files.h"

namespace kivo {
namespace fs = std::filesystem;
using Kind = BackupModel::Phase::Kind;

namespace {

QString text(const std::string& value) { return QString::fromStdString(value); }

QString fileName(const fs::path& url) { return text(url.filename().string()); }

// A symbol of the desktop's theme beside a wrapping line of text.
QWidget* symbolLabel(const QString& themeIcon, QStyle::StandardPixmap fallback, const QString& line,
                     QWidget* parent, const QString& objectName, const QString& color = {},
                     bool selectable = false) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  auto* icon = new QLabel(row);
  const QIcon symbol = QIcon::fromTheme(themeIcon, row->style()->standardIcon(fallback));
  icon->setPixmap(symbol.pixmap(18, 18));
  icon->setAlignment(Qt::AlignTop);
  layout->addWidget(icon);
  auto* label = new QLabel(line, row);
  label->setObjectName(objectName);
  label->setWordWrap(true);
  if (!color.isEmpty()) tintText(*label, QColor(color));
  if (selectable)
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  layout->addWidget(label, 1);
  return row;
}

QLabel* secondaryLine(const QString& line, QWidget* parent, const QString& objectName) {
  auto* label = new QLabel(line, parent);
  label->setObjectName(objectName);
  label->setWordWrap(true);
  label->setForegroundRole(QPalette::PlaceholderText);
  QFont callout = label->font();
  callout.setPointSizeF(callout.pointSizeF() * 0.92);
  label->setFont(callout);
  return label;
}

}  // namespace

QString RestoreSheet::title(const BackupModel::Phase& phase) {
  switch (phase.kind) {
    case Kind::backingUp:
      return QStringLiteral("Backing Up Notes");
    case Kind::backedUp:
      return QStringLiteral("Backup Saved");
    case Kind::reading:
      return QStringLiteral("Checking Backup");
    case Kind::review:
      return QStringLiteral("Restore Backup");
    case Kind::restoring:
      return QStringLiteral("Restoring Notes");
    case Kind::restored:
      return QStringLiteral("Restore Finished");
    case Kind::cancelled:
      return QStringLiteral("Restore Cancelled");
    case Kind::failed:
      return QStringLiteral("Something Went Wrong");
    case Kind::idle:
    case Kind::choosing:
      break;
  }
  return {};
}

void RestoreSheet::revealInFinder(const fs::path& file) { showInFiles(file); }

RestoreSheet::RestoreSheet(BackupModel& model, Reveal reveal, QWidget* parent)
    : QDialog(parent),
      model_(model),
      reveal_(std::move(reveal)),
      title_(new QLabel(this)),
      layout_(new QVBoxLayout(this)) {
  setObjectName(QStringLiteral("restoreSheet"));
  setWindowModality(Qt::WindowModal);
  setFixedWidth(460);
  layout_->setSpacing(16);
  layout_->setContentsMargins(20, 20, 20, 20);
  QFont headline = title_->font();
  headline.setBold(true);
  title_->setFont(headline);
  title_->setObjectName(QStringLiteral("restoreTitle"));
  layout_->addWidget(title_);
  rebuild();
  observation_ = model_.observe([this] { rebuild(); });
}

RestoreSheet::~RestoreSheet() { model_.stopObserving(observation_); }

void RestoreSheet::reject() {
  switch (model_.phase().kind) {
    case Kind::restoring:
      model_.cancelRestore();
      return;
    case Kind::backingUp:
      return;
    default:
      model_.dismiss();
  }
}

void RestoreSheet::closeEvent(QCloseEvent* event) {
  // The sheet goes when the model is idle; a running backup or restore keeps it.
  event->ignore();
  const Kind kind = model_.phase().kind;
  if (kind != Kind::restoring && kind != Kind::backingUp) model_.dismiss();
}

void RestoreSheet::rebuild() {
  syncAlert();
  auto key = std::make_tuple(model_.phase(), model_.mode(), model_.needsPasswords(),
                             model_.cancelOffered());
  if (shown_ == key) return;
  shown_ = std::move(key);
  // Later: the body may hold the button whose click led here.
  if (body_) {
    layout_->removeWidget(body_);
    body_->hide();
    body_->deleteLater();
    body_ = nullptr;
  }
  title_->setText(title(model_.phase()));
  body_ = phaseView();
  if (body_) {
    layout_->addWidget(body_);
    // Shown now: the layout would show a child added to a visible sheet only later, and
    // measure it as empty until then.
    body_->show();
  }
  fitToContent(*this);
}

void RestoreSheet::syncAlert() {
  const auto& confirmation = model_.confirmation();
  if (!confirmation) {
    if (alert_) {
      QMessageBox* alert = alert_;
      alert_ = nullptr;
      alert->hide();
      alert->deleteLater();
    }
    return;
  }
  if (alert_) return;
  auto* alert = new QMessageBox(QMessageBox::Warning, QStringLiteral("Replace all notes?"),
                                QStringLiteral("Replace all notes?"), QMessageBox::NoButton, this);
  alert->setObjectName(QStringLiteral("replaceConfirmation"));
  alert->setInformativeText(text(confirmation->message()));
  QPushButton* replace =
      alert->addButton(QStringLiteral("Replace All"), QMessageBox::DestructiveRole);
  QPushButton* cancel = alert->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
  alert->setDefaultButton(cancel);
  alert->setEscapeButton(cancel);
  alert->setWindowModality(Qt::WindowModal);
  alert_ = alert;
  connect(alert, &QMessageBox::finished, this, [this, alert, replace] {
    const bool confirmed = alert->clickedButton() == replace;
    if (alert_ == alert) {
      alert_ = nullptr;
      alert->deleteLater();
    }
    // Replace All goes on with the restore; any other way out only drops the confirmation.
    if (confirmed)
      model_.confirmReplace();
    else
      model_.setConfirmation(std::nullopt);
  });
  openModal(*alert);
}

QPushButton* RestoreSheet::doneButton() {
  auto* done = new QPushButton(QStringLiteral("Done"));
  done->setDefault(true);
  done->setAutoDefault(true);
  connect(done, &QPushButton::clicked, this, [this] { model_.dismiss(); });
  return done;
}

QWidget* RestoreSheet::buttonRow(std::initializer_list<QPushButton*> leading,
                                 QPushButton* trailing) {
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  for (QPushButton* button : leading) layout->addWidget(button);
  layout->addStretch();
  if (trailing) layout->addWidget(trailing);
  return row;
}

QWidget* RestoreSheet::progressRow(const QString& line) {
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(10);
  auto* spinner = new QProgressBar(row);
  spinner->setRange(0, 0);
  spinner->setTextVisible(false);
  spinner->setFixedWidth(60);
  spinner->setMaximumHeight(12);
  layout->addWidget(spinner, 0, Qt::AlignVCenter);
  auto* label = new QLabel(line, row);
  label->setObjectName(QStringLiteral("progressText"));
  label->setWordWrap(true);
  layout->addWidget(label, 1, Qt::AlignVCenter);
  return row;
}

QWidget* RestoreSheet::cancelRow() {
  auto* cancel = new QPushButton(QStringLiteral("Cancel"));
  cancel->setObjectName(QStringLiteral("cancelRestore"));
  cancel->setEnabled(model_.cancelOffered() && !model_.commitFlag().value());
  connect(cancel, &QPushButton::clicked, this, [this] { model_.cancelRestore(); });
  return buttonRow({}, cancel);
}

QWidget* RestoreSheet::phaseView() {
  const BackupModel::Phase& phase = model_.phase();
  auto* view = new QWidget(this);
  auto* layout = new QVBoxLayout(view);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(16);
  switch (phase.kind) {
    case Kind::backingUp:
      layout->addWidget(progressRow(QStringLiteral("Saving your notes and attachments…")));
      break;
    case Kind::backedUp: {
      layout->addWidget(
          symbolLabel(QStringLiteral("emblem-ok-symbolic"), QStyle::SP_DialogApplyButton,
                      QStringLiteral("Your notes were saved to “%1”.").arg(fileName(phase.url)),
                      view, QStringLiteral("resultText")));
      auto* show = new QPushButton(QStringLiteral("Show in Files"));
      const fs::path url = phase.url;
      connect(show, &QPushButton::clicked, this, [this, url] {
        if (reveal_) reveal_(url);
      });
      layout->addWidget(buttonRow({show}, doneButton()));
      break;
    }
    case Kind::reading:
      layout->addWidget(progressRow(QStringLiteral("Checking “%1”…").arg(fileName(phase.url))));
      break;
    case Kind::review:
      if (phase.opened) {
        delete view;
        return reviewView(*phase.opened);
      }
      break;
    case Kind::restoring:
      layout->addWidget(
          progressRow(phase.mode == BackupRestoreMode::replaceAll
                          ? QStringLiteral("Saving a safety backup, then replacing your notes…")
                          : QStringLiteral("Adding the missing notes…")));
      layout->addWidget(cancelRow());
      break;
    case Kind::restored: {
      const auto& report = *phase.report;
      layout->addWidget(symbolLabel(QStringLiteral("emblem-ok-symbolic"),
                                    QStyle::SP_DialogApplyButton, text(report.message()), view,
                                    QStringLiteral("resultText")));
      if (report.safetyBackup) {
        auto* note = secondaryLine(
            QStringLiteral("A safety backup of your previous notes is in the Backups folder."),
            view, QStringLiteral("safetyNote"));
        auto* row = new QWidget(view);
        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(0, 0, 0, 0);
        auto* icon = new QLabel(row);
        icon->setPixmap(QIcon::fromTheme(QStringLiteral("security-medium"),
                                         style()->standardIcon(QStyle::SP_MessageBoxInformation))
                            .pixmap(16, 16));
        rowLayout->addWidget(icon);
        rowLayout->addWidget(note, 1);
        layout->addWidget(row);
        auto* show = new QPushButton(QStringLiteral("Show Safety Backup"));
        const fs::path safety = *report.safetyBackup;
        connect(show, &QPushButton::clicked, this, [this, safety] {
          if (reveal_) reveal_(safety);
        });
        layout->addWidget(buttonRow({show}, doneButton()));
      } else {
        layout->addWidget(buttonRow({}, doneButton()));
      }
      break;
    }
    case Kind::cancelled:
      layout->addWidget(symbolLabel(
          QStringLiteral("process-stop"), QStyle::SP_BrowserStop,
          QStringLiteral(
              "The restore was cancelled before it changed anything. Your notes are as they were."),
          view, QStringLiteral("resultText")));
      layout->addWidget(buttonRow({}, doneButton()));
      break;
    case Kind::failed:
      layout->addWidget(symbolLabel(QStringLiteral("dialog-warning"), QStyle::SP_MessageBoxWarning,
                                    text(phase.message), view, QStringLiteral("resultText"),
                                    QStringLiteral("#c62828"), true));
      layout->addWidget(buttonRow({}, doneButton()));
      break;
    case Kind::idle:
    case Kind::choosing:
      delete view;
      return nullptr;
  }
  return view;
}

QWidget* RestoreSheet::reviewView(const BackupModel::OpenedBackup& opened) {
  auto* view = new QWidget(this);
  auto* layout = new QVBoxLayout(view);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(14);
  auto* summary = new QLabel(text(opened.summaryText()), view);
  summary->setObjectName(QStringLiteral("summaryText"));
  summary->setWordWrap(true);
  layout->addWidget(summary);
  if (const auto missing = opened.missingAttachmentsText())
    layout->addWidget(secondaryLine(text(*missing), view, QStringLiteral("missingText")));

  auto* picker = new QWidget(view);
  auto* pickerLayout = new QHBoxLayout(picker);
  pickerLayout->setContentsMargins(0, 0, 0, 0);
  pickerLayout->addWidget(new QLabel(QStringLiteral("When restoring"), picker));
  auto* merge = new QRadioButton(QStringLiteral("Merge"), picker);
  auto* replace = new QRadioButton(QStringLiteral("Replace All"), picker);
  merge->setObjectName(QStringLiteral("modeMerge"));
  replace->setObjectName(QStringLiteral("modeReplaceAll"));
  auto* group = new QButtonGroup(picker);
  group->addButton(merge);
  group->addButton(replace);
  const bool replacing = model_.mode() == BackupRestoreMode::replaceAll;
  (replacing ? replace : merge)->setChecked(true);
  pickerLayout->addWidget(merge);
  pickerLayout->addWidget(replace);
  pickerLayout->addStretch();
  connect(merge, &QRadioButton::toggled, this, [this](bool on) {
    if (on) model_.setMode(BackupRestoreMode::merge);
  });
  connect(replace, &QRadioButton::toggled, this, [this](bool on) {
    if (on) model_.setMode(BackupRestoreMode::replaceAll);
  });
  layout->addWidget(picker);
  layout->addWidget(secondaryLine(
      replacing ? QStringLiteral(
                      "Delete every note here, including the Trash, and use the backup’s notes")
                : QStringLiteral("Add notes that are missing; keep everything you have"),
      view, QStringLiteral("modeText")));

  if (model_.needsPasswords() && !replacing) {
    BackupModel* model = &model_;
    const auto secure = [view, layout, this](const QString& placeholder, const QString& name,
                                             const std::string& value,
                                             std::function<void(std::string)> set) {
      auto* field = new SecretLineEdit(view);
      field->setObjectName(name);
      field->setPlaceholderText(placeholder);
      field->setSecretText(text(value));
      connect(field, &QLineEdit::textEdited, this, [field, set](const QString& typed) {
        // Setting the text again drops the undo history, so no undo brings a password back.
        const int cursor = field->cursorPosition();
        field->setText(typed);
        field->setCursorPosition(cursor);
        set(typed.toStdString());
      });
      layout->addWidget(field);
    };
    secure(QStringLiteral("Note password used for this backup"), QStringLiteral("backupPassword"),
           model_.backupPassword(),
           [model](std::string v) { model->setBackupPassword(std::move(v)); });
    secure(QStringLiteral("Your current note password"), QStringLiteral("currentPassword"),
           model_.currentPassword(),
           [model](std::string v) { model->setCurrentPassword(std::move(v)); });
    layout->addWidget(secondaryLine(
        QStringLiteral("This backup has locked notes under another password. Both passwords are "
                       "needed to keep them under your current one."),
        view, QStringLiteral("passwordText")));
  }

  auto* cancel = new QPushButton(QStringLiteral("Cancel"));
  cancel->setAutoDefault(false);
  connect(cancel, &QPushButton::clicked, this, [this] { model_.dismiss(); });
  auto* restore = new QPushButton(QStringLiteral("Restore"));
  restore->setObjectName(QStringLiteral("restoreButton"));
  restore->setDefault(true);
  connect(restore, &QPushButton::clicked, this, [this] { model_.restore(); });
  auto* row = buttonRow({}, cancel);
  static_cast<QHBoxLayout*>(row->layout())->addWidget(restore);
  layout->addWidget(row);
  return view;
}

BackupPresentation::BackupPresentation(BackupModel& backup, QWidget* window,
                                       RestoreSheet::Reveal reveal)
    : backup_(backup), window_(window), reveal_(std::move(reveal)) {
  observation_ = backup_.observe([this] { sync(); });
  sync();
}

BackupPresentation::~BackupPresentation() {
  backup_.stopObserving(observation_);
  delete sheet_.data();
}

void BackupPresentation::sync() {
  const Kind kind = backup_.phase().kind;
  const bool shown = kind != Kind::idle && kind != Kind::choosing;
  if (shown && !sheet_) {
    sheet_ = new RestoreSheet(backup_, reveal_, window_);
    openModal(*sheet_);
  } else if (!shown && sheet_) {
    // Later: the sheet may be closing from its own Done button.
    RestoreSheet* sheet = sheet_;
    sheet_ = nullptr;
    sheet->hide();
    sheet->deleteLater();
  }
}

}  // namespace kivo

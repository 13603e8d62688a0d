#include "cloudsheets/cloud_recovery_key_sheet.h"

#include <QCheckBox>
#include <QClipboard>
#include <QEvent>
#include <QFontDatabase>
#include <QFormLayout>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>

#include "cloudsheets/cloud_sheet_parts.h"
#include "common/readable_text.h"
#include "desktopservices/desktop_services.h"

namespace kivo {

namespace parts = cloud_sheet_parts;
using Property = CloudSyncController::Property;

namespace {

constexpr const char* purposeText =
    "These 24 words get your notes back if you lose every device. Write them down and keep them "
    "somewhere safe and separate from this computer.";
constexpr const char* storageText = " Kivo Notes never stores them.";
constexpr const char* checkTitle = "Check that you saved them";
constexpr const char* checkText = "Type three of the words to show you wrote them down.";
constexpr const char* skipSectionTitle = "Or set them up later";

QString q(const std::string& text) { return QString::fromStdString(text); }

QStringList splitWords(const std::string& words) {
  return q(words).split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

// Blank after spaces and tabs are trimmed from both ends.
bool blank(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t'; });
}

}  // namespace

CloudRecoveryKeySheet::CloudRecoveryKeySheet(CloudSyncController& controller, QWidget* parent)
    : QDialog(parent), controller_(controller), alive_(controller.lifetime()) {
  setObjectName(QStringLiteral("cloud-recovery-sheet"));
  setWindowTitle(QString::fromUtf8(title));
  setWindowModality(Qt::WindowModal);
  setFixedWidth(460);
  // The words, the check and the skip section scroll where the screen is short of room for
  // them; the buttons stay below them in view.
  auto* sheetLayout = new QVBoxLayout(this);
  sheetLayout->setContentsMargins(0, 0, 0, 0);
  sheetLayout->setSpacing(0);
  scroll_ = new QScrollArea(this);
  scroll_->setObjectName(QStringLiteral("cloud-recovery-scroll"));
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  body_ = new QWidget;
  auto* layout = new QVBoxLayout(body_);
  layout->setSpacing(14);
  layout->setContentsMargins(20, 20, 20, 0);

  layout->addWidget(parts::heading(QStringLiteral("dialog-password"),
                                   QStyle::SP_MessageBoxInformation, QString::fromUtf8(title),
                                   this));
  purpose_ = parts::body(QString(), this);
  layout->addWidget(purpose_);

  wordBox_ = new QFrame(this);
  wordBox_->setObjectName(QStringLiteral("cloud-recovery-words"));
  wordBox_->setAccessibleName(QStringLiteral("Recovery words"));
  QColor fill = palette().color(QPalette::Text);
  fill.setAlphaF(0.06);
  wordBox_->setStyleSheet(QStringLiteral("#cloud-recovery-words { background: %1; border-radius: "
                                         "8px; }")
                              .arg(fill.name(QColor::HexArgb)));
  wordBoxLayout_ = new QVBoxLayout(wordBox_);
  wordBoxLayout_->setContentsMargins(12, 12, 12, 12);
  layout->addWidget(wordBox_);

  auto* copyRow = new QHBoxLayout;
  copyRow->setSpacing(8);
  copy_ = new QPushButton(QString::fromUtf8(copyTitle), this);
  copy_->setObjectName(QStringLiteral("cloud-recovery-copy"));
  toggle_ = new QPushButton(QString::fromUtf8(hideTitle), this);
  toggle_->setObjectName(QStringLiteral("cloud-recovery-toggle"));
  copiedNote_ = parts::footnote(QString::fromUtf8(copiedText), this);
  copiedNote_->setObjectName(QStringLiteral("cloud-recovery-copied"));
  copyRow->addWidget(copy_, 0, Qt::AlignVCenter);
  copyRow->addWidget(toggle_, 0, Qt::AlignVCenter);
  copyRow->addWidget(copiedNote_, 0, Qt::AlignVCenter);
  copyRow->addStretch(1);
  layout->addLayout(copyRow);
  layout->addWidget(parts::divider(this));

  auto* check = new QVBoxLayout;
  check->setSpacing(8);
  check->addWidget(parts::sectionTitle(QString::fromUtf8(checkTitle), this));
  check->addWidget(parts::footnote(QString::fromUtf8(checkText), this));
  checkRows_ = new QFormLayout;
  checkRows_->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  check->addLayout(checkRows_);
  layout->addLayout(check);

  errorRow_ = new QWidget(this);
  auto* errorLayout = new QHBoxLayout(errorRow_);
  errorLayout->setContentsMargins(0, 0, 0, 0);
  errorLayout->setSpacing(6);
  errorLayout->addWidget(
      parts::symbol(QStringLiteral("dialog-warning"), QStyle::SP_MessageBoxWarning, 16, errorRow_));
  error_ = parts::body(QString(), errorRow_);
  error_->setObjectName(QStringLiteral("cloud-recovery-error"));
  tintText(*error_, QColor(QStringLiteral("#e07000")));
  errorLayout->addWidget(error_, 1);
  layout->addWidget(errorRow_);

  skipSection_ = new QWidget(this);
  auto* skipLayout = new QVBoxLayout(skipSection_);
  skipLayout->setContentsMargins(0, 0, 0, 0);
  skipLayout->setSpacing(8);
  skipLayout->addWidget(parts::divider(skipSection_));
  skipLayout->addWidget(parts::sectionTitle(QString::fromUtf8(skipSectionTitle), skipSection_));
  // The box's own text would not wrap: a label beside it carries the sentence and ticks it.
  auto* riskRow = new QHBoxLayout;
  riskRow->setSpacing(6);
  risk_ = new QCheckBox(skipSection_);
  risk_->setObjectName(QStringLiteral("cloud-recovery-risk"));
  risk_->setAccessibleName(QString::fromUtf8(CloudSyncController::skipRiskText));
  riskLabel_ = parts::body(QString::fromUtf8(CloudSyncController::skipRiskText), skipSection_);
  riskLabel_->installEventFilter(this);
  riskRow->addWidget(risk_, 0, Qt::AlignTop);
  riskRow->addWidget(riskLabel_, 1);
  skipLayout->addLayout(riskRow);
  skip_ = new QPushButton(QString::fromUtf8(skipTitle), skipSection_);
  skip_->setObjectName(QStringLiteral("cloud-recovery-skip"));
  skip_->setAutoDefault(false);
  skipLayout->addWidget(skip_, 0, Qt::AlignLeft);
  layout->addWidget(skipSection_);

  footer_ = new QWidget(this);
  auto* buttons = new QHBoxLayout(footer_);
  buttons->setContentsMargins(20, 14, 20, 20);
  cancel_ = new QPushButton(this);
  cancel_->setObjectName(QStringLiteral("cloud-recovery-cancel"));
  cancel_->setAutoDefault(false);
  save_ = new QPushButton(QString::fromUtf8(saveTitle), this);
  save_->setObjectName(QStringLiteral("cloud-recovery-save"));
  save_->setDefault(true);
  buttons->addWidget(cancel_);
  buttons->addStretch(1);
  buttons->addWidget(save_);
  scroll_->setWidget(body_);
  sheetLayout->addWidget(scroll_, 1);
  sheetLayout->addWidget(footer_);
  copy_->setAutoDefault(false);
  toggle_->setAutoDefault(false);

  connect(copy_, &QPushButton::clicked, this, [this] { copyWords(); });
  connect(toggle_, &QPushButton::clicked, this, [this] {
    showsWords_ = !showsWords_;
    refresh();
  });
  connect(risk_, &QCheckBox::toggled, this, [this](bool on) {
    acknowledged_ = on;
    refresh();
  });
  connect(skip_, &QPushButton::clicked, this, [this] { skip(); });
  connect(cancel_, &QPushButton::clicked, this, [this] { reject(); });
  connect(save_, &QPushButton::clicked, this, [this] { save(); });

  observation_ = controller_.observe([this](Property property) {
    switch (property) {
      case Property::recoveryOffer:
      case Property::recoveryPurpose:
      case Property::recoverySheetError:
      case Property::isWorking:
        refresh();
        break;
      default:
        break;
    }
  });
  if (ApplicationActivation* activation = controller_.activation()) {
    active_ = activation->isActive();
    resign_ = activation->observeResignActive([this] {
      active_ = false;
      forgetTyped();
      refresh();
    });
    become_ = activation->observeBecomeActive([this] {
      active_ = true;
      refresh();
    });
  }
  refresh();
}

CloudRecoveryKeySheet::~CloudRecoveryKeySheet() {
  // The observers go first: nothing of the sheet is called while it goes.
  observation_.cancel();
  resign_.cancel();
  become_.cancel();
}

QStringList CloudRecoveryKeySheet::shownWords() const {
  QStringList words;
  if (shown_ != Shown::grid || !wordBoxContent_) return words;
  for (QLabel* cell : wordBoxContent_->findChildren<QLabel*>()) {
    const QString text = cell->text();
    words << text.mid(text.indexOf(QStringLiteral(". ")) + 2);
  }
  return words;
}

void CloudRecoveryKeySheet::refresh() {
  if (controllerGone()) {
    // Nothing is read of a controller that ended; the presenter closes the sheet.
    setEnabled(false);
    return;
  }
  const std::optional<RecoveryKeyOffer>& offer = controller_.recoveryOffer();
  const std::optional<CloudRecoverySheetPurpose>& purpose = controller_.recoveryPurpose();
  const bool present = offer.has_value() && purpose.has_value();
  const bool firstSetup = purpose == CloudRecoverySheetPurpose::firstSetup;
  for (QWidget* part : {body_, footer_})
    for (QWidget* child : part->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
      child->setVisible(present);
  if (!present) {
    rebuildWordBox();
    return;
  }
  purpose_->setText(QString::fromUtf8(purposeText) +
                    (firstSetup ? QString::fromUtf8(storageText) : QString()));
  if (offer->checkPositions != positions_) rebuildCheckFields(offer->checkPositions);
  rebuildWordBox();
  toggle_->setText(QString::fromUtf8(showsWords_ ? hideTitle : showTitle));
  copiedNote_->setVisible(copied_);

  const std::optional<std::string>& error = controller_.recoverySheetError();
  error_->setText(error ? q(*error) : QString());
  errorRow_->setVisible(error.has_value());

  skipSection_->setVisible(firstSetup);
  const bool working = controller_.isWorking();
  skip_->setEnabled(acknowledged_ && !working);
  cancel_->setText(QString::fromUtf8(firstSetup ? cancelFirstSetupTitle : cancelLaterTitle));
  const bool allTyped = std::none_of(positions_.begin(), positions_.end(), [&](int position) {
    const auto entry = typed_.find(position);
    return entry == typed_.end() || blank(entry->second);
  });
  save_->setEnabled(allTyped && !working);
  // The height follows what shows, within the screen; the width stays.
  parts::fitHeightOnScreen(*this, *body_, *footer_);
}

bool CloudRecoveryKeySheet::eventFilter(QObject* watched, QEvent* event) {
  if (watched == riskLabel_ && event->type() == QEvent::MouseButtonRelease) risk_->toggle();
  return QDialog::eventFilter(watched, event);
}

void CloudRecoveryKeySheet::rebuildWordBox() {
  const bool present =
      !controllerGone() && controller_.recoveryOffer() && controller_.recoveryPurpose();
  Shown wanted = Shown::nothing;
  if (present) wanted = !active_ ? Shown::background : showsWords_ ? Shown::grid : Shown::hidden;
  const std::string offer = present ? controller_.recoveryOffer()->id : std::string();
  if (wanted == shown_ && offer == shownOffer_) return;
  // The grid is made anew each time it shows, so no label keeps the words while it is hidden.
  delete wordBoxContent_;
  wordBoxContent_ = nullptr;
  shown_ = wanted;
  shownOffer_ = offer;
  if (wanted == Shown::nothing) return;
  if (wanted == Shown::grid) {
    auto* grid = new QWidget(wordBox_);
    auto* cells = new QGridLayout(grid);
    cells->setContentsMargins(0, 0, 0, 0);
    cells->setVerticalSpacing(8);
    cells->setHorizontalSpacing(8);
    const QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    const QStringList words = splitWords(controller_.recoveryOffer()->words);
    for (int i = 0; i < words.size(); ++i) {
      const QString number = QString::number(i + 1);
      auto* cell = new QLabel(number + QStringLiteral(". ") + words[i], grid);
      cell->setFont(mono);
      cell->setAccessibleName(QStringLiteral("Word ") + number + QStringLiteral(", ") + words[i]);
      cell->setTextInteractionFlags(Qt::NoTextInteraction);
      cells->addWidget(cell, i / 3, i % 3, Qt::AlignLeft);
    }
    for (int column = 0; column < 3; ++column) cells->setColumnStretch(column, 1);
    wordBoxContent_ = grid;
  } else {
    auto* line = new QLabel(
        wanted == Shown::background ? QString::fromUtf8(backgroundText) : QString(), wordBox_);
    line->setObjectName(QStringLiteral("cloud-recovery-words-hidden"));
    line->setForegroundRole(QPalette::PlaceholderText);
    line->setWordWrap(true);
    line->setMinimumHeight(60);
    wordBoxContent_ = line;
  }
  wordBoxLayout_->addWidget(wordBoxContent_);
  // A child added to a shown sheet would appear only on the next event-loop turn, after the
  // sheet's height was fitted without it.
  wordBoxContent_->show();
}

void CloudRecoveryKeySheet::rebuildCheckFields(const std::vector<int>& positions) {
  while (checkRows_->rowCount() > 0) checkRows_->removeRow(0);
  fields_.clear();
  typed_.clear();
  positions_ = positions;
  for (const int position : positions_) {
    const QString label = QStringLiteral("Word ") + QString::number(position + 1);
    auto* field = new QLineEdit(this);
    field->setObjectName(QStringLiteral("cloud-recovery-check-") + QString::number(position + 1));
    field->setAccessibleName(label);
    // No suggestions, no capitals, nothing an input method keeps.
    field->setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase |
                               Qt::ImhSensitiveData);
    connect(field, &QLineEdit::textEdited, this, [this, position](const QString& text) {
      typed_[position] = text.toStdString();
      refresh();
    });
    checkRows_->addRow(label, field);
    // Made after the rest of the sheet, a field would come last in Tab order: it goes where it
    // stands, after the words' buttons.
    QWidget::setTabOrder(fields_.empty() ? static_cast<QWidget*>(toggle_) : fields_.back(), field);
    fields_.push_back(field);
  }
}

void CloudRecoveryKeySheet::forgetTyped() {
  typed_.clear();
  for (QLineEdit* field : fields_) field->clear();
}

void CloudRecoveryKeySheet::hideEvent(QHideEvent* event) {
  forgetTyped();
  acknowledged_ = false;
  {
    const QSignalBlocker blocker(risk_);
    risk_->setChecked(false);
  }
  QDialog::hideEvent(event);
}

void CloudRecoveryKeySheet::copyWords() {
  if (controllerGone() || !controller_.recoveryOffer()) return;
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (!clipboard) return;
  // Counts every clipboard change from before the copy on; it goes with the clearing task.
  auto* counter = new ClipboardChangeCounter(qApp);
  auto* data = new QMimeData;
  data->setText(q(controller_.recoveryOffer()->words));
  // Clipboard managers keep no history of what is marked so.
  data->setData(QString::fromUtf8(passwordManagerHint), QByteArrayLiteral("secret"));
  clipboard->setMimeData(data);
  const int ours = counter->count();
  copied_ = true;
  AppEnvironment& environment = controller_.environment();
  // Not the sheet's: the words leave the clipboard even after it closed, unless something else
  // was copied meanwhile.
  environment.clock()
      .schedule(std::chrono::seconds(clipboardSeconds), environment.main(),
                [counter = QPointer<ClipboardChangeCounter>(counter), ours] {
                  if (!counter) return;
                  if (counter->count() == ours)
                    if (QClipboard* board = QGuiApplication::clipboard()) board->clear();
                  counter->deleteLater();
                })
      .detach();
  refresh();
}

void CloudRecoveryKeySheet::save() {
  if (controllerGone()) return;
  std::map<int, std::string> typed;
  for (const int position : positions_) typed[position] = typed_[position];
  controller_.confirmSavedWords(typed);
}

void CloudRecoveryKeySheet::skip() {
  if (controllerGone()) return;
  controller_.skipRecoveryWords(acknowledged_);
}

void CloudRecoveryKeySheet::reject() {
  if (controllerGone()) return QDialog::reject();
  controller_.cancelRecoverySheet();
}

}  // namespace kivo

#include "reminderui/reminder_sheet.h"

#include <QButtonGroup>
#include <QDateTimeEdit>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "common/modal_open.h"

namespace kivo {

namespace {

QDateTime toQt(Timestamp time) {
  return QDateTime::fromMSecsSinceEpoch(
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count());
}

Timestamp fromQt(const QDateTime& time) {
  return Timestamp(std::chrono::milliseconds(time.toMSecsSinceEpoch()));
}

}  // namespace

ReminderSheet::ReminderSheet(std::unique_ptr<ReminderSheetModel> model, Done onDone,
                             QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      model_(std::move(model)),
      onDone_(std::move(onDone)) {
  setWindowTitle(QString::fromUtf8(remindMeTitle));
  setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
  setFixedWidth(400);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(14);

  auto* title = new QLabel(QString::fromUtf8(remindMeTitle), this);
  QFont headline = title->font();
  headline.setBold(true);
  title->setFont(headline);
  column->addWidget(title);

  if (model_->lineAnchor()) {
    auto* row = new QHBoxLayout();
    scope_ = new QButtonGroup(this);
    auto* line = new QRadioButton(QStringLiteral("This line"), this);
    auto* note = new QRadioButton(QStringLiteral("The whole note"), this);
    line->setAccessibleName(QStringLiteral("About: This line"));
    scope_->addButton(line, 0);
    scope_->addButton(note, 1);
    row->addWidget(line);
    row->addWidget(note);
    row->addStretch();
    column->addLayout(row);
    // The choice turned on, however it was (an assistive technology toggles without a click);
    // refresh() sets it with the group's signals blocked.
    connect(scope_, &QButtonGroup::idToggled, this, [this](int id, bool on) {
      if (on) model_->setWholeNote(id == 1);
    });
    preview_ = new QLabel(this);
    preview_->setWordWrap(true);
    preview_->setMaximumHeight(preview_->fontMetrics().lineSpacing() * 2 + 2);
    preview_->setForegroundRole(QPalette::PlaceholderText);
    column->addWidget(preview_);
  }

  auto* when = new QHBoxLayout();
  when->addWidget(new QLabel(QStringLiteral("When"), this));
  picker_ = new QDateTimeEdit(this);
  picker_->setCalendarPopup(true);
  // Date, hour and minute in the user's own forms; seconds are not chosen here.
  QString timeFormat = QLocale().timeFormat(QLocale::ShortFormat);
  timeFormat.remove(QStringLiteral(":ss"));
  picker_->setDisplayFormat(QLocale().dateFormat(QLocale::ShortFormat) + ' ' + timeFormat);
  when->addWidget(picker_, 1);
  column->addLayout(when);
  connect(picker_, &QDateTimeEdit::dateTimeChanged, this,
          [this](const QDateTime& time) { model_->setFireAt(fromQt(time)); });

  auto* shortcuts = new QHBoxLayout();
  auto* five = new QPushButton(QStringLiteral("In 5 Minutes"), this);
  auto* hour = new QPushButton(QStringLiteral("In 1 Hour"), this);
  nine_ = new QPushButton(this);
  for (auto* button : {five, hour, nine_}) {
    button->setAutoDefault(false);
    shortcuts->addWidget(button);
  }
  connect(five, &QPushButton::clicked, this, [this] { model_->inFiveMinutes(); });
  connect(hour, &QPushButton::clicked, this, [this] { model_->inOneHour(); });
  connect(nine_, &QPushButton::clicked, this, [this] { model_->nineOClock(); });
  column->addLayout(shortcuts);

  auto* buttons = new QHBoxLayout();
  buttons->addStretch();
  auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
  cancel->setAutoDefault(false);
  remind_ = new QPushButton(QString::fromUtf8(remindMeTitle), this);
  remind_->setDefault(true);
  buttons->addWidget(cancel);
  buttons->addWidget(remind_);
  column->addLayout(buttons);
  connect(cancel, &QPushButton::clicked, this, [this] { finish(std::nullopt); });
  connect(remind_, &QPushButton::clicked, this, [this] {
    if (model_->canRemind()) finish(model_->choice());
  });

  observation_ = model_->observe([this] { refresh(); });
  tick_.setInterval(1000);
  connect(&tick_, &QTimer::timeout, this, [this] { refresh(); });
  tick_.start();
  refresh();
  adjustSize();
  if (!parent) {
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      move(screen->availableGeometry().center() - rect().center());
    }
  }
}

ReminderSheet::~ReminderSheet() { observation_.cancel(); }

void ReminderSheet::refresh() {
  if (scope_) {
    {
      const QSignalBlocker quiet(scope_);
      scope_->button(model_->wholeNote() ? 1 : 0)->setChecked(true);
    }
    const auto& preview = model_->linePreview();
    preview_->setVisible(!model_->wholeNote() && preview.has_value());
    if (preview) preview_->setText(QString::fromStdString(*preview));
  }
  const QDateTime shown = toQt(model_->fireAt());
  if (picker_->dateTime() != shown) {
    const QSignalBlocker block(picker_);
    picker_->setDateTime(shown);
  }
  nine_->setText(QString::fromStdString(model_->nineButtonTitle()));
  remind_->setEnabled(model_->canRemind());
}

void ReminderSheet::reject() { finish(std::nullopt); }

void ReminderSheet::finish(const std::optional<ReminderChoice>& choice) {
  if (finished_) return;
  finished_ = true;
  tick_.stop();
  QDialog::done(choice ? QDialog::Accepted : QDialog::Rejected);
  if (onDone_) onDone_(choice);
}

QWidget* showNotificationsOffAlert(QWidget* window) {
  auto* alert =
      new QMessageBox(QMessageBox::Warning, QString(), QString::fromUtf8(notificationsOffMessage),
                      QMessageBox::Ok, window);
  alert->setInformativeText(QString::fromUtf8(notificationsOffInformative));
  // Wide enough that the sentence reads in three lines, not seven.
  alert->setStyleSheet(QStringLiteral("QLabel { min-width: 320px; }"));
  alert->setAttribute(Qt::WA_DeleteOnClose);
  openModal(*alert);
  return alert;
}

}  // namespace kivo

/*
 * Keeps the widgets of a window in step with its ImportModel. ImportPresentation observes the
 * model, and on a change sync compares the sheet, the pull indicator and the alert with what is
 * already shown, then creates, updates or removes widgets to match. Input travels the other way:
 * buttons and closing call the model, whose next notification changes the view. Such a call can
 * re-enter sync, so the presentation updates its own fields before it calls the model.
 */
#include "importui/import_presentation.h"

#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QTimerEvent>
#include <QVBoxLayout>

#include "common/modal_open.h"
#include "importui/import_sheets.h"

namespace kivo {
namespace {

constexpr int kHUDInset = 16;
constexpr int kFadeMilliseconds = 180;

// Literals such as the button texts contain characters outside ASCII, so they are decoded as UTF-8
// explicitly.
QString qt(const char* text) { return QString::fromUtf8(text); }
QString qt(const std::string& text) { return QString::fromStdString(text); }

// Keeps the indicator at the foot of the window as the window changes size.
class ResizeWatcher final : public QObject {
 public:
  // The window owns the watcher, which therefore goes away with it; the presentation holds it
  // through a QPointer for that reason.
  ResizeWatcher(QWidget* window, std::function<void()> resized)
      : QObject(window), resized_(std::move(resized)) {
    window->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // The result of the base class is returned, so the window still receives the events seen here.
    if (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest) resized_();
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<void()> resized_;
};

}  // namespace

// ---- the ring

ProgressRing::ProgressRing(QWidget* parent) : QWidget(parent) {
  setFixedSize(16, 16);
  // The total starts at 0, which counts as unknown, so a new ring begins as a spinner.
  timer_ = startTimer(80);
}

void ProgressRing::setProgress(std::int64_t done, std::int64_t total) {
  if (done_ == done && total_ == total) return;
  done_ = done;
  total_ = total;
  // A timer_ of 0 means that no timer runs. The timer is needed just for the spinner: a total
  // going from 0 to 10 stops it, and a total falling back to 0 starts it again.
  if (isDeterminate() && timer_) {
    killTimer(timer_);
    timer_ = 0;
  } else if (!isDeterminate() && !timer_) {
    timer_ = startTimer(80);
  }
  update();
}

void ProgressRing::timerEvent(QTimerEvent* event) {
  if (event->timerId() != timer_) return;
  // 30 degrees every 80 milliseconds makes a full turn in 12 steps, a little under one second.
  angle_ = (angle_ + 30) % 360;
  update();
}

void ProgressRing::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // Half of the 2.5 pixel pen lies outside the path it draws, so the inset of 2 keeps the stroke
  // within the widget.
  const QRectF box = QRectF(rect()).adjusted(2, 2, -2, -2);
  QPen track(palette().color(QPalette::Mid), 2.5);
  painter.setPen(track);
  painter.drawEllipse(box);
  QPen arc(palette().color(QPalette::Highlight), 2.5);
  arc.setCapStyle(Qt::RoundCap);
  painter.setPen(arc);
  if (isDeterminate()) {
    // isDeterminate guarantees a total of at least 1, so the division is defined. The clamp draws
    // a full ring if done runs past the total.
    const double share =
        std::clamp(static_cast<double>(done_) / static_cast<double>(total_), 0.0, 1.0);
    // Qt counts arcs in sixteenths of a degree, counterclockwise from three o'clock. 90 * 16
    // starts at the top and the negative span runs clockwise: 5 of 10 gives -2880, half a ring.
    painter.drawArc(box, 90 * 16, -static_cast<int>(share * 360 * 16));
  } else {
    // The negated angle makes the arc of 100 degrees turn clockwise.
    painter.drawArc(box, -angle_ * 16, 100 * 16);
  }
}

// ---- the indicator of a pull

std::string PullProgressHUD::label(std::int64_t done, std::int64_t total, bool cancelling) {
  // Cancelling goes before the counts, so the text changes at once even though the phase still
  // carries its progress.
  if (cancelling) return importPresentationText::cancelling;
  if (total < 1) return importPresentationText::pulling;
  return std::string(importPresentationText::pulling)
      .append(" ")
      .append(std::to_string(done))
      .append(" of ")
      .append(std::to_string(total));
}

// capsule_ is declared before the ring, the caption and the button, and has to stay so: members
// are initialized in that order and these three take it as their parent.
PullProgressHUD::PullProgressHUD(ImportModel& model, QWidget* parent)
    : QWidget(parent),
      model_(model),
      capsule_(new QWidget(this)),
      ring_(new ProgressRing(capsule_)),
      caption_(new QLabel(capsule_)),
      cancel_(new QPushButton(qt(importPresentationText::cancel), capsule_)) {
  setObjectName(QStringLiteral("pullProgressHUD"));
  setAttribute(Qt::WA_TranslucentBackground);
  auto* outer = new QVBoxLayout(this);
  // Room for the shadow.
  outer->setContentsMargins(4, 3, 4, 5);
  outer->addWidget(capsule_);
  auto* row = new QHBoxLayout(capsule_);
  row->setContentsMargins(14, 8, 14, 8);
  row->setSpacing(12);
  row->addWidget(ring_, 0, Qt::AlignVCenter);
  row->addWidget(caption_, 0, Qt::AlignVCenter);
  QFont small = cancel_->font();
  small.setPointSizeF(small.pointSizeF() * 0.9);
  cancel_->setFont(small);
  cancel_->setAutoDefault(false);
  row->addWidget(cancel_, 0, Qt::AlignVCenter);
  QObject::connect(cancel_, &QPushButton::clicked, this, [this] { model_.cancel(); });

  capsule_->setObjectName(QStringLiteral("pullCapsule"));
  capsule_->setAttribute(Qt::WA_StyledBackground);
  auto* shadow = new QGraphicsDropShadowEffect(capsule_);
  shadow->setColor(QColor(0, 0, 0, 84));
  shadow->setBlurRadius(4);
  shadow->setOffset(0, 1);
  // The shadow sits on the capsule rather than on this widget because a widget holds one graphics
  // effect, and syncHUD gives this one an opacity effect for the fade.
  capsule_->setGraphicsEffect(shadow);

  token_ = model_.observe([this] { refresh(); });
  refresh();
}

// The handler captured this widget, so it has to be removed before the widget is gone.
PullProgressHUD::~PullProgressHUD() { model_.stopObserving(token_); }

void PullProgressHUD::refresh() {
  const ImportPhase& phase = model_.phase();
  capsule_->setVisible(phase.isRunning());
  if (!phase.isRunning()) return;
  ring_->setProgress(phase.done, phase.total);
  caption_->setText(qt(label(phase.done, phase.total, phase.cancelling)));
  cancel_->setEnabled(!phase.cancelling);
  // The size is settled first because the corner radius below comes from the capsule's height: 34
  // pixels give a radius of 17.
  adjustSize();
  // A capsule: the ends are half circles of the row's height.
  QColor fill = palette().color(QPalette::Base);
  fill.setAlpha(235);
  const QString style = QStringLiteral(
                            "#pullCapsule { background-color: rgba(%1, %2, %3, %4); "
                            "border-radius: %5px; }")
                            .arg(fill.red())
                            .arg(fill.green())
                            .arg(fill.blue())
                            .arg(fill.alpha())
                            .arg(capsule_->height() / 2);
  // Setting a style sheet makes Qt restyle the widget, so an unchanged one is not set again on
  // each progress step.
  if (capsule_->styleSheet() != style) capsule_->setStyleSheet(style);
}

// ---- the sheet's dialog

ImportSheetDialog::ImportSheetDialog(ImportModel& model, ImportSheetView* sheet, QWidget* parent)
    : QDialog(parent), model_(model), sheet_(sheet) {
  setObjectName(QStringLiteral("importSheet"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // The dialog takes the size its sheet asks for and follows it when the content changes; the user
  // cannot resize it.
  layout->setSizeConstraint(QLayout::SetFixedSize);
  sheet_->setParent(this);
  layout->addWidget(sheet_);
  setWindowTitle(sheet_->titleLabel()->text());
}

// The base reject is not called, so the dialog stays open until the model drops the sheet. During
// a run the first attempt cancels, and later ones do nothing while the phase is already
// cancelling.
void ImportSheetDialog::reject() {
  if (model_.phase().isRunning()) {
    if (!model_.phase().cancelling) model_.cancel();
    return;
  }
  // The model clears its sheet, and the presentation takes the dialog away.
  model_.close();
}

// ---- the presentation

ImportPresentation::ImportPresentation(ImportModel& model, QWidget* window)
    : model_(model), window_(window) {
  token_ = model_.observe([this] { sync(); });
  sync();
}

ImportPresentation::~ImportPresentation() {
  // Observing stops first, so nothing below can lead back into sync. The QPointers are null for
  // widgets the window has already destroyed, and deleting null does nothing.
  model_.stopObserving(token_);
  delete dialog_.data();
  delete hud_.data();
  // The alert's finished handler uses this object and the model, so it is cut off before the alert
  // is deleted.
  if (alert_) QObject::disconnect(alert_, nullptr, nullptr, nullptr);
  delete alert_.data();
  delete resizeWatcher_.data();
}

void ImportPresentation::sync() {
  syncSheet();
  syncHUD();
  syncAlert();
}

void ImportPresentation::dropSheet() {
  ImportSheetDialog* dialog = dialog_;
  // Cleared before the widget is touched, so a nested sync finds no dialog and does not drop it
  // twice.
  dialog_ = nullptr;
  dialogID_.clear();
  if (!dialog) return;
  dialog->sheet()->detach();
  // Later: the dialog may be going from one of its own buttons.
  dialog->hide();
  dialog->deleteLater();
}

void ImportPresentation::syncSheet() {
  const std::optional<ImportSheet>& wanted = model_.sheet();
  if (!wanted) {
    if (!dialog_) return;
    dropSheet();
    // Reached just when a dialog was showing. If close notifies again, the nested call finds
    // dialog_ empty and returns, which ends the loop.
    model_.close();
    return;
  }
  const std::string id = wanted->id();
  // The same id means the same kind of sheet, so the dialog stays. Just the file sheet has content
  // to replace; for the others the cast gives null.
  if (dialog_ && dialogID_ == id) {
    // A new list keeps the file sheet open.
    if (auto* files = dynamic_cast<FileImportSheet*>(dialog_->sheet()))
      files->setURLs(wanted->urls);
    return;
  }
  dropSheet();
  ImportSheetView* sheet = nullptr;
  switch (wanted->kind) {
    case ImportSheet::Kind::bear:
      sheet = new BearImportSheet(model_);
      break;
    case ImportSheet::Kind::appleNotes:
      sheet = new AppleNotesImportSheet(model_);
      break;
    case ImportSheet::Kind::files:
      sheet = new FileImportSheet(model_, wanted->urls);
      break;
  }
  // Both fields are set before the dialog opens, so a change that arrives meanwhile updates this
  // dialog instead of making a second one.
  dialog_ = new ImportSheetDialog(model_, sheet, window_);
  dialogID_ = id;
  openModal(*dialog_);
}

void ImportPresentation::placeHUD() {
  if (!hud_ || !window_) return;
  hud_->adjustSize();
  const QSize size = hud_->sizeHint();
  hud_->resize(size);
  // Centred, with a fixed gap below: in a window of 800 by 600 an indicator of 240 by 40 goes to x
  // = 280 and y = 544.
  hud_->move((window_->width() - size.width()) / 2, window_->height() - kHUDInset - size.height());
  hud_->raise();
}

void ImportPresentation::syncHUD() {
  const bool wanted = model_.kind() == ImportKind::bearPull && model_.phase().isRunning();
  if (wanted == hudWanted_) {
    // The caption may have grown, from "9 of 10" to "10 of 10" for example, so the indicator is
    // centred again on each change during the pull.
    if (wanted) placeHUD();
    return;
  }
  hudWanted_ = wanted;
  if (!window_) return;
  if (fade_) fade_->stop();
  if (wanted) {
    if (!hud_) {
      // Made on the first pull and reused for later ones; after a fade it is hidden, not deleted.
      hud_ = new PullProgressHUD(model_, window_);
      auto* opacity = new QGraphicsOpacityEffect(hud_);
      opacity->setOpacity(0.0);
      hud_->setGraphicsEffect(opacity);
      if (!resizeWatcher_) resizeWatcher_ = new ResizeWatcher(window_, [this] { placeHUD(); });
    }
    placeHUD();
    hud_->show();
  }
  if (!hud_) return;
  auto* opacity = static_cast<QGraphicsOpacityEffect*>(hud_->graphicsEffect());
  fade_ = new QPropertyAnimation(opacity, "opacity", hud_);
  fade_->setDuration(kFadeMilliseconds);
  // Starting from the present opacity avoids a jump when a fade is interrupted: a fade-in stopped
  // at 0.4 goes from 0.4 back to 0.
  fade_->setStartValue(opacity->opacity());
  fade_->setEndValue(wanted ? 1.0 : 0.0);
  if (!wanted) {
    QObject::connect(fade_, &QPropertyAnimation::finished, hud_, [this] {
      // A new pull may have begun since this fade started, so the wish is read again before
      // hiding.
      if (!hudWanted_ && hud_) hud_->hide();
    });
  }
  fade_->start(QAbstractAnimation::DeleteWhenStopped);
}

void ImportPresentation::syncAlert() {
  const std::optional<ImportSummary>& wanted = model_.pullAlert();
  if (alert_ && alertShown_ == wanted) return;
  if (alert_) {
    // Taken back by the model: nothing of it acts any more.
    QMessageBox* old = alert_;
    alert_ = nullptr;
    // Disconnected before hiding: the finished handler would clear the model's pullAlert, which
    // may already hold a newer summary.
    QObject::disconnect(old, nullptr, nullptr, nullptr);
    old->hide();
    old->deleteLater();
  }
  alertShown_ = wanted;
  if (!wanted || !window_) return;
  const ImportSummary& summary = *wanted;
  auto* alert = new QMessageBox(window_);
  alert->setObjectName(QStringLiteral("pullAlert"));
  alert->setIcon(summary.errors.empty() ? QMessageBox::Information : QMessageBox::Warning);
  alert->setWindowTitle(qt(summary.title));
  alert->setText(qt(summary.title));
  alert->setInformativeText(qt(summary.headline));
  // OK is both the escape and the default button, so Escape and Enter close the alert without
  // opening the details.
  QPushButton* ok = alert->addButton(qt(importPresentationText::ok), QMessageBox::RejectRole);
  alert->setEscapeButton(ok);
  alert->setDefaultButton(ok);
  QPushButton* details = nullptr;
  // Details are offered when there are rows to show and something went wrong or needs attention; a
  // pull with rows but no errors or warnings gets OK alone.
  if (!summary.rows.empty() && (!summary.errors.empty() || !summary.warnings.empty()))
    details = alert->addButton(qt(importPresentationText::showDetails), QMessageBox::AcceptRole);
  QObject::connect(alert, &QDialog::finished, alert, [this, alert, details] {
    const bool showDetails = details && alert->clickedButton() == details;
    // Cleared before setPullAlert, which notifies and so re-enters syncAlert; that call must not
    // find this alert and take it down a second time.
    alert_ = nullptr;
    alertShown_.reset();
    alert->deleteLater();
    model_.setPullAlert(std::nullopt);
    // A run that has started in the meantime keeps the screen, and the sheet is not opened over
    // it.
    if (showDetails && !model_.phase().isRunning())
      model_.setSheet(ImportSheet{ImportSheet::Kind::bear, {}});
  });
  alert_ = alert;
  openModal(*alert);
}

}  // namespace kivo

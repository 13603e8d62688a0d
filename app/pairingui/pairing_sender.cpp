/*
 * Builds the sending sheet: open requests and a field for a pasted code, or, once the controller
 * has verification words, the comparison. Each section rebuilds its rows on a change, while the
 * sheet's own widgets are made once and update() only shows, hides and enables them. Activation
 * passes from the sheet to its sections, and the comparison builds no rows without it. User
 * actions go to the controller, directly or through the comparison's model, and come back as
 * property changes. Changed rows then make the sheet fit its size again.
 */
#include "pairingui/pairing_sender.h"

#include <QCheckBox>
#include <QDateTime>
#include <QEvent>
#include <QGroupBox>
#include <QHideEvent>
#include <QLabel>
#include <QLocale>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "common/window_placement.h"
#include "pairingui/pairing_texts.h"
#include "pairingui/verification_words.h"

namespace kivo {

namespace {

QLabel* textRow(const char* text, QWidget* parent) {
  auto* label = new QLabel(QString::fromUtf8(text), parent);
  label->setWordWrap(true);
  return label;
}

QLabel* redRow(const char* text, QWidget* parent) {
  QLabel* label = textRow(text, parent);
  label->setStyleSheet("color: #c0392b;");
  return label;
}

QPushButton* button(const char* text, QWidget* parent, bool enabled) {
  auto* b = new QPushButton(QString::fromUtf8(text), parent);
  b->setEnabled(enabled);
  return b;
}

}  // namespace

// ---- a section rebuilt on every change

PairingSection::PairingSection(QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // rebuild() is not called here, because build() is still pure virtual while the base is being
  // constructed. Each subclass calls it at the end of its own constructor.
  rows_ = std::make_unique<RenewedRows>(*layout);
}

void PairingSection::setWindowActive(bool active) {
  if (active_ == active) return;
  active_ = active;
  // The subclass hears of the change before the rows are made, so build() already finds its model
  // or inner section in the new state.
  activeChanged(active);
  rebuild();
}

// As the receiver's: a section inside a pane hears its window's activation only as these, and
// takes it once the event loop runs again.
bool PairingSection::event(QEvent* event) {
  const QEvent::Type type = event->type();
  if (type == QEvent::WindowActivate || type == QEvent::WindowDeactivate) {
    QMetaObject::invokeMethod(
        this, [this, on = type == QEvent::WindowActivate] { setWindowActive(on); },
        Qt::QueuedConnection);
  }
  return QWidget::event(event);
}

void PairingSection::rebuild() {
  build(rows_->renew());
  rows_->widget()->show();
}

// ---- the comparison

SendingConfirmation::SendingConfirmation(SyncController& sync, QWidget* parent)
    : PairingSection(parent), model_(sync) {
  model_.onChange([this] { rebuild(); });
  rebuild();
}

void SendingConfirmation::build(QVBoxLayout& rows) {
  namespace t = pairing_texts;
  QWidget* parent = rows.parentWidget();
  // Without visible words there are no buttons either, so nothing can be approved from a section
  // that does not show what to compare.
  if (!windowActive() || !model_.words()) return;
  rows.addWidget(verificationWordsLabel(*model_.words(), parent));
  const bool busy = model_.busy();
  // Before approval the section offers the tick, approving and cancelling. Afterwards it only
  // reports how far the new device is and offers to end the comparison.
  if (model_.awaitingApproval()) {
    rows.addWidget(textRow(t::kCompareBeforeSending, parent));
    auto* match = new QCheckBox(QString::fromUtf8(t::kAllSixMatch), parent);
    // Set before connecting, so that restoring the tick does not call setMatched() and rebuild
    // again from within build().
    match->setChecked(model_.matched());
    connect(match, &QCheckBox::toggled, this, [this](bool on) { model_.setMatched(on); });
    rows.addWidget(match);
    auto* approve = button(t::kApproveAndSend, parent, model_.approveEnabled());
    connect(approve, &QPushButton::clicked, this, [this] { model_.approve(); });
    rows.addWidget(approve, 0, Qt::AlignLeft);
    auto* cancel = button(t::kCancelComparison, parent, !busy);
    connect(cancel, &QPushButton::clicked, this, [this] { model_.cancel(); });
    rows.addWidget(cancel, 0, Qt::AlignLeft);
    QLabel* footnote = textRow(t::kRestartFootnote, parent);
    QFont small = footnote->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    footnote->setFont(small);
    footnote->setForegroundRole(QPalette::PlaceholderText);
    rows.addWidget(footnote);
  } else {
    if (model_.finished()) {
      rows.addWidget(textRow(t::kNewDeviceFinished, parent));
    } else {
      rows.addWidget(textRow(t::kWaitingForNewDevice, parent));
      rows.addWidget(textRow(t::kConfirmOnNewDevice, parent));
    }
    auto* done = button(t::kDoneComparing, parent, !busy);
    connect(done, &QPushButton::clicked, this, [this] { model_.done(); });
    rows.addWidget(done, 0, Qt::AlignLeft);
  }
  // A failure is added below either phase. The button's text follows the phase, but both texts
  // lead to the same retry().
  if (model_.failed()) {
    rows.addWidget(redRow(t::kCouldNotComplete, parent));
    auto* retry =
        button(model_.awaitingApproval() ? t::kRetryComparison : t::kRetrySending, parent, !busy);
    connect(retry, &QPushButton::clicked, this, [this] { model_.retry(); });
    rows.addWidget(retry, 0, Qt::AlignLeft);
  }
}

// ---- the requests

PairingRequests::PairingRequests(SyncController& sync, QWidget* parent)
    : PairingSection(parent),
      sync_(sync),
      confirmation_(std::make_unique<SendingConfirmation>(sync)) {
  // The callback uses confirmation_ through rebuild(). token_ is declared after it and is
  // therefore destroyed first.
  token_ = sync_.observe([this](SyncController::Property property) {
    using P = SyncController::Property;
    // The new device finishing is told as a change of `senderAwaitingConfirmation`.
    if (property == P::pendingDeviceRequests || property == P::busy ||
        property == P::pairingRequestError || property == P::senderVerificationWords ||
        property == P::senderAwaitingConfirmation)
      rebuild();
  });
  rebuild();
}

// While the window is inactive the comparison has no parent, so no window event reaches it and it
// is told directly. It has rebuilt its own rows by the time build() places it again.
void PairingRequests::activeChanged(bool active) { confirmation_->setWindowActive(active); }

void PairingRequests::build(QVBoxLayout& rows) {
  namespace t = pairing_texts;
  QWidget* parent = rows.parentWidget();
  auto* header = new QLabel(QString::fromUtf8(t::kRequestsTitle), parent);
  QFont bold = header->font();
  bold.setBold(true);
  header->setFont(bold);
  rows.addWidget(header);
  if (!windowActive()) {
    // The comparison is still a child of the rows just replaced, and a Qt parent deletes its
    // children. It has to leave them before they are destroyed, or confirmation_ would point at a
    // deleted widget.
    confirmation_->setParent(nullptr);
    return;
  }
  const bool busy = sync_.busy();
  // The comparison stays one widget: its tick lives as long as its words.
  confirmation_->setParent(nullptr);
  // With words present the comparison takes the place of the list, unless its model gives way;
  // then the requests are listed again.
  if (sync_.senderVerificationWords() && !confirmation_->model().givesWay()) {
    confirmation_->setParent(parent);
    rows.addWidget(confirmation_.get());
    // Changing a widget's parent hides it, so it has to be shown again after each rebuild.
    confirmation_->show();
  } else {
    if (sync_.pendingDeviceRequests().empty()) {
      QLabel* empty = textRow(t::kNoRequests, parent);
      empty->setForegroundRole(QPalette::PlaceholderText);
      rows.addWidget(empty);
    }
    for (const SyncPendingTransferRequest& request : sync_.pendingDeviceRequests()) {
      auto* row = new QWidget(parent);
      auto* stack = new QVBoxLayout(row);
      stack->setContentsMargins(0, 0, 0, 0);
      stack->setSpacing(6);
      stack->addWidget(textRow(t::kNewDeviceAsking, row));
      const QDateTime when = QDateTime::fromMSecsSinceEpoch(request.expiresAt).toLocalTime();
      auto* expires = new QLabel(QString::fromUtf8(t::kExpiresPrefix) +
                                     QLocale().toString(when.time(), QLocale::ShortFormat),
                                 row);
      QFont caption = expires->font();
      caption.setPointSizeF(caption.pointSizeF() * 0.85);
      expires->setFont(caption);
      expires->setForegroundRole(QPalette::PlaceholderText);
      stack->addWidget(expires);
      auto* compare = button(t::kCompareWithThis, row, !busy);
      // The compare buttons all carry the same text; the property tells which request each one
      // belongs to.
      compare->setProperty("transferId", QString::fromStdString(request.transferId));
      // The request is captured by value: the click comes long after the loop, when the
      // controller's list may have changed and a reference would dangle.
      connect(compare, &QPushButton::clicked, this,
              [this, request] { confirmation_->model().compare(request); });
      stack->addWidget(compare, 0, Qt::AlignLeft);
      rows.addWidget(row);
    }
  }
  auto* refresh = button(t::kRefreshRequests, parent, !busy);
  connect(refresh, &QPushButton::clicked, this, [this] { sync_.refreshPairingRequests(); });
  rows.addWidget(refresh, 0, Qt::AlignLeft);
  if (sync_.pairingRequestError()) rows.addWidget(redRow(t::kRefreshFailed, parent));
}

// ---- the sheet

PairingSender::PairingSender(SyncController& sync, QWidget* parent) : QDialog(parent), sync_(sync) {
  namespace t = pairing_texts;
  auto* layout = new QVBoxLayout(this);
  requests_ = new PairingRequests(sync_, this);
  layout->addWidget(requests_);

  auto* connectBox = new QGroupBox(QString::fromUtf8(t::kConnectAnother), this);
  connect_ = connectBox;
  auto* connectRows = new QVBoxLayout(connectBox);
  connectRows->addWidget(textRow(t::kSignInOnNew, connectBox));
  auto* options = new QToolButton(connectBox);
  options->setText(QString::fromUtf8(t::kOtherOptions));
  options->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  options->setArrowType(Qt::RightArrow);
  options->setCheckable(true);
  options->setAutoRaise(true);
  connectRows->addWidget(options);
  codeEntry_ = new QWidget(connectBox);
  auto* entryRows = new QVBoxLayout(codeEntry_);
  entryRows->setContentsMargins(0, 0, 0, 0);
  codeField_ = new QPlainTextEdit(codeEntry_);
  codeField_->setPlaceholderText(QString::fromUtf8(t::kPairingCode));
  codeField_->setAccessibleName(QString::fromUtf8(t::kPairingCode));
  codeField_->setMaximumHeight(80);
  entryRows->addWidget(codeField_);
  // Starts disabled; from here on update() enables it only while there is a code and no operation
  // runs.
  send_ = button(t::kSendSyncKey, codeEntry_, false);
  entryRows->addWidget(send_, 0, Qt::AlignLeft);
  connectRows->addWidget(codeEntry_);
  codeEntry_->setVisible(false);
  connect(options, &QToolButton::toggled, this, [this, options](bool open) {
    options->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
    update();
  });
  connect(codeField_, &QPlainTextEdit::textChanged, this, [this] {
    // code_ mirrors the field on every edit, so clearing the field empties it as well. update()
    // then sets the send button to match.
    code_ = codeField_->toPlainText().toStdString();
    update();
  });
  // The code goes exactly as entered; the controller trims it.
  connect(send_, &QPushButton::clicked, this, [this] {
    if (!code_.empty() && !sync_.busy()) sync_.sendSyncKey(code_);
  });
  layout->addWidget(connectBox);

  auto* compareBox = new QGroupBox(QString::fromUtf8(t::kCompareBoth), this);
  compare_ = compareBox;
  auto* compareRows = new QVBoxLayout(compareBox);
  confirmation_ = new SendingConfirmation(sync_, compareBox);
  compareRows->addWidget(confirmation_);
  layout->addWidget(compareBox);

  auto* progress = new QProgressBar(this);
  // An empty range makes Qt show a moving busy bar without a percentage.
  progress->setRange(0, 0);
  progress_ = progress;
  layout->addWidget(progress);
  error_ = new QLabel(this);
  error_->setWordWrap(true);
  error_->setStyleSheet("color: #c0392b;");
  layout->addWidget(error_);
  close_ = button(t::kClose, this, true);
  connect(close_, &QPushButton::clicked, this, [this] { reject(); });
  layout->addWidget(close_, 0, Qt::AlignRight);
  layout->addStretch();

  // Observing starts only after all the widgets exist, because update() dereferences them. The
  // sections observe the controller themselves, so only what the sheet's own widgets depend on is
  // listed here.
  token_ = sync_.observe([this](SyncController::Property property) {
    using P = SyncController::Property;
    if (property == P::busy || property == P::errorMessage ||
        property == P::senderVerificationWords)
      update();
  });
  // The order matters: visibility decides which rows count, the width decides how their text
  // wraps, and only then can the height be fitted.
  update();
  resize(kMinimumWidth, height());
  fitToRows();
}

bool PairingSender::event(QEvent* event) {
  const bool handled = QDialog::event(event);
  // The layout has taken the change of a row by now.
  if (event->type() == QEvent::LayoutRequest) fitToRows();
  return handled;
}

void PairingSender::fitToRows() {
  QLayout* rows = layout();
  // Applies pending layout changes first, so that the heights asked for below belong to the
  // present rows.
  rows->activate();
  // Wrapped text needs more lines at a narrower width: its height is asked at the width the
  // sheet takes. Rows without such text (a comparison in an inactive window) have one height.
  const auto needed = [rows](int width) {
    return rows->hasHeightForWidth() ? rows->totalHeightForWidth(width)
                                     : rows->totalSizeHint().height();
  };
  // Starting from the current width keeps a sheet that was widened from being narrowed again.
  int width = std::max(this->width(), kMinimumWidth);
  // Short of height, as at a large scale, wider rows wrap into fewer lines.
  const int room = contentRoom(*this);
  const QScreen* screen = screenForNewWindow(*this);
  // With 1000 px available the limit is 900: from 480 the loop tries 520, 560 and so on to 880,
  // then min(900, 920) = 900 and stops. Without a screen the limit equals the width, so the loop
  // does not run.
  const int widest = screen != nullptr ? screen->availableGeometry().width() * 9 / 10 : width;
  while (needed(width) > room && width < widest) width = std::min(widest, width + 40);
  setMinimumWithinScreen(*this, QSize(kMinimumWidth, needed(width)));
  // The height is read back from the minimum just set, not kept from before, so the sheet also
  // shrinks when rows disappear.
  resize(std::max(width, minimumWidth()), minimumHeight());
  // Grown, it may reach past its screen's edge.
  if (screen != nullptr && isVisible())
    move(placedFrame(frameGeometry(), screen->availableGeometry(), false).topLeft());
}

void PairingSender::setWindowActive(bool active) {
  // Only the step from active to inactive clears the code; a repeated call with false leaves the
  // field alone.
  const bool was = active_;
  active_ = active;
  // A pasted code does not outlive the window leaving the front.
  if (was && !active) {
    codeField_->clear();
    code_.clear();
  }
  // The sections also hear of the activation through their own queued events. Whichever comes
  // second finds the value unchanged and does nothing.
  requests_->setWindowActive(active);
  confirmation_->setWindowActive(active);
  update();
}

void PairingSender::changeEvent(QEvent* event) {
  QDialog::changeEvent(event);
  if (event->type() == QEvent::ActivationChange) setWindowActive(isActiveWindow());
}

// Within this class the name hides QWidget::update(): it sets visibility and enabling from the
// controller's state and requests no repaint itself. The requests and the code box are shown
// exactly when the comparison box is not.
void PairingSender::update() {
  const bool words = sync_.senderVerificationWords().has_value();
  const bool busy = sync_.busy();
  requests_->setVisible(!words);
  connect_->setVisible(!words);
  const auto* options = connect_->findChild<QToolButton*>();
  // The field shows only in an active window with the options open. The toggle itself holds the
  // open state, so the field comes back when the window is active again.
  codeEntry_->setVisible(active_ && options && options->isChecked());
  send_->setEnabled(!code_.empty() && !busy);
  compare_->setVisible(words);
  progress_->setVisible(busy);
  error_->setVisible(sync_.errorMessage().has_value());
  error_->setText(QString::fromStdString(sync_.errorMessage().value_or("")));
  close_->setEnabled(!busy);
}

// The close button, the Escape key and closing the window all lead here, so this one check keeps
// the sheet open while the controller is busy.
void PairingSender::reject() {
  // Not while an operation runs.
  if (sync_.busy()) return;
  QDialog::reject();
}

void PairingSender::hideEvent(QHideEvent* event) {
  QDialog::hideEvent(event);
  // A spontaneous hide comes from the window system, for example on minimising, and does not end
  // the sending. Any hide from within the program does, and it drops the entered code too.
  if (event->spontaneous()) return;
  codeField_->clear();
  code_.clear();
  sync_.endSending();
}

}  // namespace kivo

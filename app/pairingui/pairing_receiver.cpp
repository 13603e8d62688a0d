/*
 * Draws the receiving section from the model's stage and builds all its rows again whenever the
 * model reports a change. Ticks and clicks go into the model, and the model's observer brings
 * control back to rebuild(), so the widgets hold no lasting state. The window's activation reaches
 * the model through event() and showEvent(), and decides whether the words and the code may
 * appear. Only the open or closed state of the other options is kept in the view itself.
 */
#include "pairingui/pairing_receiver.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDateTime>
#include <QEvent>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "pairingui/pairing_texts.h"
#include "pairingui/qr_code.h"
#include "pairingui/verification_words.h"

namespace kivo {

namespace {

QLabel* textRow(const char* text, QWidget* parent) {
  auto* label = new QLabel(QString::fromUtf8(text), parent);
  label->setWordWrap(true);
  return label;
}

}  // namespace

PairingReceiver::PairingReceiver(SyncController& sync, QWidget* parent)
    : QGroupBox(QString::fromUtf8(pairing_texts::kReceiverTitle), parent), model_(sync) {
  // The group box owns the layout as its child. rows_ has to exist before the first rebuild(),
  // which renews it.
  rows_ = std::make_unique<RenewedRows>(*new QVBoxLayout(this));
  model_.onChange([this] { rebuild(); });
  rebuild();
}

// Qt hands a window's activation down to its visible children as these two events; the
// change event reaches only the window itself, so a section inside a pane never saw it. The
// change waits for the event loop: a window closed for good deactivates its children from its
// destructor, where no row may be made.
bool PairingReceiver::event(QEvent* event) {
  const QEvent::Type type = event->type();
  if (type == QEvent::WindowActivate || type == QEvent::WindowDeactivate) {
    // With `this` as context, Qt drops the queued call if the section is destroyed first. The
    // state is captured by value because the event is gone by the time the call runs.
    QMetaObject::invokeMethod(
        this, [this, on = type == QEvent::WindowActivate] { model_.setActive(on); },
        Qt::QueuedConnection);
  }
  return QGroupBox::event(event);
}

void PairingReceiver::showEvent(QShowEvent* event) {
  QGroupBox::showEvent(event);
  // A section first shown in a window that is already active gets no activation event, so the
  // state is read here. The model ignores an unchanged value, which spares a needless rebuild.
  model_.setActive(window()->isActiveWindow());
}

void PairingReceiver::copyPairingCode() {
  // The code is asked for anew at the click. If it has expired since the row was drawn, or the
  // window is no longer active, the clipboard stays as it was.
  if (const auto code = model_.pairingCode())
    QApplication::clipboard()->setText(QString::fromStdString(*code));
}

// This can run inside a signal of a widget it replaces, for example toggled -> setMatched() ->
// observer -> rebuild(). The replaced rows therefore have to outlive the signal being delivered.
void PairingReceiver::rebuild() {
  QVBoxLayout* const rows = &rows_->renew();
  QWidget* const holder = rows_->widget();
  using Stage = PairingReceiverModel::Stage;
  const Stage stage = model_.stage();

  if (stage == Stage::confirm) {
    rows->addWidget(textRow(pairing_texts::kCompareBeforeUnlock, holder));
    if (const auto words = model_.wordsRow())
      rows->addWidget(verificationWordsLabel(*words, holder));
    auto* match = new QCheckBox(QString::fromUtf8(pairing_texts::kAllSixMatch), holder);
    // Set before connecting, so that restoring the tick does not emit into setMatched() and start
    // another rebuild.
    match->setChecked(model_.matched());
    connect(match, &QCheckBox::toggled, this, [this](bool on) { model_.setMatched(on); });
    rows->addWidget(match);
    auto* unlock = new QPushButton(QString::fromUtf8(pairing_texts::kUnlock), holder);
    unlock->setEnabled(model_.unlockEnabled());
    connect(unlock, &QPushButton::clicked, this, [this] { model_.unlock(); });
    rows->addWidget(unlock, 0, Qt::AlignLeft);
  } else if (stage == Stage::waiting) {
    rows->addWidget(textRow(pairing_texts::kOpenOnConnected, holder));
    if (const auto words = model_.wordsRow()) {
      rows->addWidget(verificationWordsLabel(*words, holder));
      rows->addWidget(textRow(pairing_texts::kCompareThere, holder));
    }
    auto* waiting = new QLabel(holder);
    const int size = style()->pixelMetric(QStyle::PM_SmallIconSize);
    waiting->setText(QString::fromUtf8(pairing_texts::kWaitingForApproval));
    waiting->setObjectName("waitingForApproval");
    auto* clock = new QLabel(holder);
    clock->setPixmap(QIcon::fromTheme("appointment-soon").pixmap(size, size));
    auto* waitingRow = new QHBoxLayout();
    waitingRow->addWidget(clock);
    waitingRow->addWidget(waiting, 1);
    rows->addLayout(waitingRow);

    auto* options = new QToolButton(holder);
    options->setText(QString::fromUtf8(pairing_texts::kOtherOptions));
    options->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    options->setCheckable(true);
    // Also set before connecting: the handler below calls rebuild(), which would otherwise recurse
    // from here.
    options->setChecked(optionsOpen_);
    options->setArrowType(optionsOpen_ ? Qt::DownArrow : Qt::RightArrow);
    options->setAutoRaise(true);
    connect(options, &QToolButton::toggled, this, [this](bool open) {
      optionsOpen_ = open;
      rebuild();
    });
    rows->addWidget(options);
    const auto code = model_.pairingCode();
    // The model gives no code while the window is inactive or once the request has expired. The
    // options then stay open with nothing under them.
    if (optionsOpen_ && code) {
      const QImage image = qrCodeImage(*code);
      if (!image.isNull()) {
        auto* qr = new QLabel(holder);
        qr->setObjectName("pairingQRCode");
        qr->setAccessibleName(QString::fromUtf8(pairing_texts::kQRLabel));
        // Fitted to 230 px by a whole number of pixels per module, so every module keeps
        // sharp, equal edges.
        const int modules = image.width() / 6;
        // An image 270 px wide gives 45 modules, 230 / 45 = 5 px for each and a side of 225. At
        // 250 modules the division yields 0, and max() keeps one pixel per module.
        const int side = modules * std::max(1, 230 / modules);
        // FastTransformation copies pixels without blending; smooth scaling could put grey between
        // the modules.
        qr->setPixmap(QPixmap::fromImage(
            image.scaled(side, side, Qt::IgnoreAspectRatio, Qt::FastTransformation)));
        qr->setAlignment(Qt::AlignCenter);
        qr->setContentsMargins(12, 12, 12, 12);
        // The label paints its own white ground, whatever the theme's colours are. The 12 px
        // margins on both sides make up the 24 added to the fixed size, so a side of 225 gives a
        // label of 249.
        qr->setAutoFillBackground(true);
        QPalette white = qr->palette();
        white.setColor(QPalette::Window, Qt::white);
        qr->setPalette(white);
        qr->setFixedSize(side + 24, side + 24);
        rows->addWidget(qr, 0, Qt::AlignLeft);
      }
      auto* copy = new QPushButton(QString::fromUtf8(pairing_texts::kCopyCode), holder);
      connect(copy, &QPushButton::clicked, this, [this] { copyPairingCode(); });
      rows->addWidget(copy, 0, Qt::AlignLeft);
      if (const auto expiresAt = model_.expiresAt()) {
        const QDateTime when = QDateTime::fromMSecsSinceEpoch(*expiresAt).toLocalTime();
        auto* expires = new QLabel(QString::fromUtf8(pairing_texts::kExpiresPrefix) +
                                       QLocale().toString(when.time(), QLocale::ShortFormat),
                                   holder);
        QFont caption = expires->font();
        caption.setPointSizeF(caption.pointSizeF() * 0.85);
        expires->setFont(caption);
        rows->addWidget(expires);
      }
    }
  } else {
    rows->addWidget(textRow(pairing_texts::kOpenOnConnected, holder));
    auto* again = new QPushButton(QString::fromUtf8(pairing_texts::kRequestAgain), holder);
    again->setEnabled(model_.requestAgainEnabled());
    connect(again, &QPushButton::clicked, this, [this] { model_.requestApprovalAgain(); });
    rows->addWidget(again, 0, Qt::AlignLeft);
  }
  // Qt leaves a child made under a visible parent hidden until it is shown explicitly.
  holder->show();
  if (model_.showsCancel()) {
    auto* cancel = new QPushButton(QString::fromUtf8(pairing_texts::kCancelPairing), holder);
    cancel->setEnabled(model_.cancelEnabled());
    connect(cancel, &QPushButton::clicked, this, [this] { model_.cancel(); });
    rows->addWidget(cancel, 0, Qt::AlignLeft);
  }
}

}  // namespace kivo

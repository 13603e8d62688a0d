#include "pairingui/pairing_receiver.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDateTime>
#include <QEvent>
#include <QFontDatabase>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "pairingui/pairing_texts.h"
#include "pairingui/qr_code.h"

namespace kivo {

namespace {

QLabel* textRow(const char* text, QWidget* parent) {
  auto* label = new QLabel(QString::fromUtf8(text), parent);
  label->setWordWrap(true);
  return label;
}

QLabel* wordsRow(const std::string& words, QWidget* parent) {
  auto* label = new QLabel(QString::fromStdString(words), parent);
  label->setObjectName("verificationWords");
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  font.setPointSizeF(font.pointSizeF() * 1.5);
  label->setFont(font);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  label->setWordWrap(true);
  return label;
}

}  // namespace

PairingReceiver::PairingReceiver(SyncController& sync, QWidget* parent)
    : QGroupBox(QString::fromUtf8(pairing_texts::kReceiverTitle), parent), model_(sync) {
  layout_ = new QVBoxLayout(this);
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
    QMetaObject::invokeMethod(
        this, [this, on = type == QEvent::WindowActivate] { model_.setActive(on); },
        Qt::QueuedConnection);
  }
  return QGroupBox::event(event);
}

void PairingReceiver::showEvent(QShowEvent* event) {
  QGroupBox::showEvent(event);
  model_.setActive(window()->isActiveWindow());
}

void PairingReceiver::copyPairingCode() {
  if (const auto code = model_.pairingCode())
    QApplication::clipboard()->setText(QString::fromStdString(*code));
}

void PairingReceiver::rebuild() {
  // The rows are made anew from the model each time, so nothing stale stays on screen. The
  // old ones may be emitting the signal that got here: they go at the next rebuild.
  if (rows_) {
    rows_->hide();
    rows_->setParent(nullptr);
  }
  retired_.reset(rows_);
  rows_ = new QWidget(this);
  auto* rows = new QVBoxLayout(rows_);
  rows->setContentsMargins(0, 0, 0, 0);
  layout_->addWidget(rows_);
  using Stage = PairingReceiverModel::Stage;
  const Stage stage = model_.stage();

  if (stage == Stage::confirm) {
    rows->addWidget(textRow(pairing_texts::kCompareBeforeUnlock, rows_));
    if (const auto words = model_.wordsRow()) rows->addWidget(wordsRow(*words, rows_));
    auto* match = new QCheckBox(QString::fromUtf8(pairing_texts::kAllSixMatch), rows_);
    match->setChecked(model_.matched());
    connect(match, &QCheckBox::toggled, this, [this](bool on) { model_.setMatched(on); });
    rows->addWidget(match);
    auto* unlock = new QPushButton(QString::fromUtf8(pairing_texts::kUnlock), rows_);
    unlock->setEnabled(model_.unlockEnabled());
    connect(unlock, &QPushButton::clicked, this, [this] { model_.unlock(); });
    rows->addWidget(unlock, 0, Qt::AlignLeft);
  } else if (stage == Stage::waiting) {
    rows->addWidget(textRow(pairing_texts::kOpenOnConnected, rows_));
    if (const auto words = model_.wordsRow()) {
      rows->addWidget(wordsRow(*words, rows_));
      rows->addWidget(textRow(pairing_texts::kCompareThere, rows_));
    }
    auto* waiting = new QLabel(rows_);
    const int size = style()->pixelMetric(QStyle::PM_SmallIconSize);
    waiting->setText(QString::fromUtf8(pairing_texts::kWaitingForApproval));
    waiting->setObjectName("waitingForApproval");
    auto* clock = new QLabel(rows_);
    clock->setPixmap(QIcon::fromTheme("appointment-soon").pixmap(size, size));
    auto* waitingRow = new QHBoxLayout();
    waitingRow->addWidget(clock);
    waitingRow->addWidget(waiting, 1);
    rows->addLayout(waitingRow);

    auto* options = new QToolButton(rows_);
    options->setText(QString::fromUtf8(pairing_texts::kOtherOptions));
    options->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    options->setCheckable(true);
    options->setChecked(optionsOpen_);
    options->setArrowType(optionsOpen_ ? Qt::DownArrow : Qt::RightArrow);
    options->setAutoRaise(true);
    connect(options, &QToolButton::toggled, this, [this](bool open) {
      optionsOpen_ = open;
      rebuild();
    });
    rows->addWidget(options);
    const auto code = model_.pairingCode();
    if (optionsOpen_ && code) {
      const QImage image = qrCodeImage(*code);
      if (!image.isNull()) {
        auto* qr = new QLabel(rows_);
        qr->setObjectName("pairingQRCode");
        qr->setAccessibleName(QString::fromUtf8(pairing_texts::kQRLabel));
        // Fitted to 230 px by a whole number of pixels per module, so every module keeps
        // sharp, equal edges.
        const int modules = image.width() / 6;
        const int side = modules * std::max(1, 230 / modules);
        qr->setPixmap(QPixmap::fromImage(
            image.scaled(side, side, Qt::IgnoreAspectRatio, Qt::FastTransformation)));
        qr->setAlignment(Qt::AlignCenter);
        qr->setContentsMargins(12, 12, 12, 12);
        qr->setAutoFillBackground(true);
        QPalette white = qr->palette();
        white.setColor(QPalette::Window, Qt::white);
        qr->setPalette(white);
        qr->setFixedSize(side + 24, side + 24);
        rows->addWidget(qr, 0, Qt::AlignLeft);
      }
      auto* copy = new QPushButton(QString::fromUtf8(pairing_texts::kCopyCode), rows_);
      connect(copy, &QPushButton::clicked, this, [this] { copyPairingCode(); });
      rows->addWidget(copy, 0, Qt::AlignLeft);
      if (const auto expiresAt = model_.expiresAt()) {
        const QDateTime when = QDateTime::fromMSecsSinceEpoch(*expiresAt).toLocalTime();
        auto* expires = new QLabel(QString::fromUtf8(pairing_texts::kExpiresPrefix) +
                                       QLocale().toString(when.time(), QLocale::ShortFormat),
                                   rows_);
        QFont caption = expires->font();
        caption.setPointSizeF(caption.pointSizeF() * 0.85);
        expires->setFont(caption);
        rows->addWidget(expires);
      }
    }
  } else {
    rows->addWidget(textRow(pairing_texts::kOpenOnConnected, rows_));
    auto* again = new QPushButton(QString::fromUtf8(pairing_texts::kRequestAgain), rows_);
    again->setEnabled(model_.requestAgainEnabled());
    connect(again, &QPushButton::clicked, this, [this] { model_.requestApprovalAgain(); });
    rows->addWidget(again, 0, Qt::AlignLeft);
  }
  rows_->show();
  if (model_.showsCancel()) {
    auto* cancel = new QPushButton(QString::fromUtf8(pairing_texts::kCancelPairing), rows_);
    cancel->setEnabled(model_.cancelEnabled());
    connect(cancel, &QPushButton::clicked, this, [this] { model_.cancel(); });
    rows->addWidget(cancel, 0, Qt::AlignLeft);
  }
}

}  // namespace kivo

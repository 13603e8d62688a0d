#include "applock/app_lock_screen.h"

#include <QPainterPath>
#include <QPixmap>
#include <QPointer>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "common/app_display_name.h"
#include "vault/app_lock.h"

namespace kivo {

namespace {

// The notice colour: the desktop's palettes have no orange of their own.
const QColor noticeOrange(255, 149, 0);

QColor secondaryColor(const QPalette& palette) {
  QColor color = palette.color(QPalette::WindowText);
  color.setAlphaF(0.55F);
  return color;
}

}  // namespace

void drawLockSymbol(QPainter& painter, const QRectF& bounds, const QColor& color) {
  const qreal side = std::min(bounds.width(), bounds.height());
  const QRectF box(bounds.center().x() - side / 2, bounds.center().y() - side / 2, side, side);
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  // The shackle: an arch over the body, drawn as a thick stroke.
  QPen pen(color, side * 0.11, Qt::SolidLine, Qt::FlatCap);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  const QRectF arch(box.left() + side * 0.27, box.top() + side * 0.06, side * 0.46, side * 0.52);
  QPainterPath shackle;
  shackle.moveTo(arch.left(), box.top() + side * 0.47);
  shackle.lineTo(arch.left(), arch.center().y());
  shackle.arcTo(arch, 180, -180);
  shackle.lineTo(arch.right(), box.top() + side * 0.47);
  painter.drawPath(shackle);
  // The body.
  painter.setPen(Qt::NoPen);
  painter.setBrush(color);
  painter.drawRoundedRect(
      QRectF(box.left() + side * 0.16, box.top() + side * 0.44, side * 0.68, side * 0.5),
      side * 0.08, side * 0.08);
  painter.restore();
}

AppLockScreen::AppLockScreen(AppLock& lock, QWidget* parent)
    : QWidget(parent), lock_(lock), notice_(new QLabel), unlock_(new QPushButton("Unlock")) {
  setWindowTitle(QString::fromStdString(appWindowTitle({})));
  setAutoFillBackground(true);
  setBackgroundRole(QPalette::Window);
  setMinimumHeight(260);

  auto* symbol = new QLabel;
  const int symbolSize = 40 * 4 / 3;  // a 40-point symbol, in pixels
  QPixmap pixmap(symbolSize * devicePixelRatio(), symbolSize * devicePixelRatio());
  pixmap.setDevicePixelRatio(devicePixelRatio());
  pixmap.fill(Qt::transparent);
  {
    QPainter painter(&pixmap);
    drawLockSymbol(painter, QRectF(0, 0, symbolSize, symbolSize), secondaryColor(palette()));
  }
  symbol->setPixmap(pixmap);
  symbol->setAlignment(Qt::AlignCenter);
  symbol->setAccessibleName(QString());
  symbol->setAccessibleDescription(QString());

  auto* heading = new QLabel(title);
  QFont headingFont = heading->font();
  headingFont.setPointSizeF(headingFont.pointSizeF() * 17.0 / 13.0);
  heading->setFont(headingFont);
  heading->setAlignment(Qt::AlignCenter);

  auto* explanationLabel = new QLabel(explanation);
  QPalette secondary = explanationLabel->palette();
  secondary.setColor(QPalette::WindowText, secondaryColor(palette()));
  explanationLabel->setPalette(secondary);
  explanationLabel->setAlignment(Qt::AlignCenter);
  explanationLabel->setWordWrap(true);

  QPalette orange = notice_->palette();
  orange.setColor(QPalette::WindowText, noticeOrange);
  notice_->setPalette(orange);
  notice_->setAlignment(Qt::AlignCenter);
  notice_->setWordWrap(true);
  // The text is the lock's own and shown as it is, never as markup.
  notice_->setTextFormat(Qt::PlainText);

  unlock_->setDefault(true);
  // Return opens the lock while the screen shows; the shortcut is dead while it is hidden.
  for (const QKeySequence& key : {QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter)}) {
    auto* shortcut = new QShortcut(key, this);
    shortcut->setContext(Qt::WindowShortcut);
    connect(shortcut, &QShortcut::activated, unlock_, [this] {
      if (unlock_->isEnabled()) unlock_->click();
    });
  }
  connect(unlock_, &QPushButton::clicked, this, [this] {
    if (!lock_.isAuthenticating()) lock_.unlock();
  });

  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(32, 32, 32, 32);
  stack->setSpacing(14);
  stack->addStretch(1);
  stack->addWidget(symbol, 0, Qt::AlignHCenter);
  stack->addWidget(heading, 0, Qt::AlignHCenter);
  stack->addWidget(explanationLabel);
  stack->addWidget(notice_);
  stack->addWidget(unlock_, 0, Qt::AlignHCenter);
  stack->addStretch(1);

  observation_ = lock_.observe([this] { sync(); });
  sync();
}

void AppLockScreen::sync() {
  const auto& notice = lock_.notice();
  notice_->setText(notice ? QString::fromStdString(*notice) : QString());
  notice_->setVisible(notice.has_value());
  unlock_->setEnabled(!lock_.isAuthenticating());
}

void AppLockScreen::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // After the show has finished, so the prompt comes up over a window that is on screen.
  QTimer::singleShot(0, this, [this] { lock_.promptIfNeeded(); });
}

}  // namespace kivo

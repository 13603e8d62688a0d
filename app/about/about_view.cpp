#include "about/about_view.h"

#include <QApplication>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace kivo {

namespace {

QLabel* addLabel(QVBoxLayout* layout, QWidget* parent, const std::string& text,
                 const char* objectName) {
  auto* label = new QLabel(QString::fromStdString(text), parent);
  label->setObjectName(objectName);
  label->setAlignment(Qt::AlignHCenter);
  label->setWordWrap(true);
  label->setTextFormat(Qt::PlainText);
  layout->addWidget(label);
  return label;
}

QPixmap appIcon() {
  QIcon icon = QApplication::windowIcon();
  if (icon.isNull()) icon = QIcon::fromTheme("accessories-text-editor");
  const QSize size(AboutView::iconSide, AboutView::iconSide);
  if (icon.isNull()) {
    // A plain note where neither the program nor the theme has an icon.
    QPixmap drawn(size);
    drawn.fill(Qt::transparent);
    QPainter painter(&drawn);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(245, 197, 66));
    painter.drawRoundedRect(QRectF(8, 8, 80, 80), 18, 18);
    painter.setPen(QPen(QColor(90, 70, 20), 5, Qt::SolidLine, Qt::RoundCap));
    for (int y : {32, 48, 64}) painter.drawLine(QPointF(24, y), QPointF(y == 64 ? 52 : 72, y));
    return drawn;
  }
  // Stretched to the square whatever sizes the icon holds.
  return icon.pixmap(size).scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

}  // namespace

AboutView::AboutView(AboutInfo info, std::function<void(std::string_view)> openWindow,
                     QWidget* parent)
    : QWidget(parent), info_(std::move(info)), openWindow_(std::move(openWindow)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 24, 24, 24);
  layout->setSpacing(10);

  auto* icon = new QLabel(this);
  icon->setObjectName("about.icon");
  icon->setPixmap(appIcon());
  icon->setFixedSize(iconSide, iconSide);
  icon->setAccessibleName(QString());
  layout->addWidget(icon, 0, Qt::AlignHCenter);

  QLabel* name = addLabel(layout, this, info_.name, "about.name");
  QFont title = name->font();
  title.setPointSizeF(title.pointSizeF() * 1.6);
  title.setBold(true);
  name->setFont(title);

  const QPalette::ColorRole secondary = QPalette::PlaceholderText;
  if (const std::string line = info_.versionLine(); !line.empty()) {
    addLabel(layout, this, line, "about.version")->setForegroundRole(secondary);
  }
  if (!info_.copyright.empty()) {
    QLabel* copyright = addLabel(layout, this, info_.copyright, "about.copyright");
    QFont caption = copyright->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    copyright->setFont(caption);
    copyright->setForegroundRole(secondary);
  }
  layout->addSpacing(6);
  addLabel(layout, this, sentence, "about.sentence");
  layout->addSpacing(2);
  auto* button = new QPushButton(acknowledgementsTitle, this);
  button->setObjectName("about.acknowledgements");
  layout->addWidget(button, 0, Qt::AlignHCenter);
  connect(button, &QPushButton::clicked, this, [this] {
    if (openWindow_) openWindow_("acknowledgements");
  });
  setFixedWidth(fixedWidth);
}

}  // namespace kivo

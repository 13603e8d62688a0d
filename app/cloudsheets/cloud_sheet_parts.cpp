#include "cloudsheets/cloud_sheet_parts.h"

#include <QFont>
#include <QHBoxLayout>
#include <QIcon>
#include <QLayout>
#include <QScreen>
#include <algorithm>

#include "common/window_placement.h"

namespace kivo::cloud_sheet_parts {

QLabel* symbol(const QString& themeIcon, QStyle::StandardPixmap fallback, int size,
               QWidget* parent) {
  auto* label = new QLabel(parent);
  const QIcon icon = QIcon::fromTheme(themeIcon, parent->style()->standardIcon(fallback));
  label->setPixmap(icon.pixmap(size, size));
  label->setAlignment(Qt::AlignTop);
  return label;
}

QWidget* heading(const QString& themeIcon, QStyle::StandardPixmap fallback, const QString& title,
                 QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  layout->addWidget(symbol(themeIcon, fallback, 20, row), 0, Qt::AlignVCenter);
  auto* label = new QLabel(title, row);
  QFont font = label->font();
  font.setBold(true);
  font.setPointSizeF(font.pointSizeF() * 1.1);
  label->setFont(font);
  layout->addWidget(label, 1, Qt::AlignVCenter);
  return row;
}

QLabel* body(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setWordWrap(true);
  return label;
}

QLabel* footnote(const QString& text, QWidget* parent) {
  QLabel* label = body(text, parent);
  label->setForegroundRole(QPalette::PlaceholderText);
  QFont font = label->font();
  font.setPointSizeF(font.pointSizeF() * 0.9);
  label->setFont(font);
  return label;
}

QLabel* sectionTitle(const QString& text, QWidget* parent) {
  QLabel* label = body(text, parent);
  QFont font = label->font();
  font.setWeight(QFont::DemiBold);
  label->setFont(font);
  return label;
}

QFrame* divider(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  return line;
}

namespace {

int heightAt(QLayout& layout, int width) {
  layout.activate();
  return layout.hasHeightForWidth() ? layout.totalHeightForWidth(width)
                                    : layout.totalSizeHint().height();
}

}  // namespace

void fitHeight(QWidget& sheet) {
  QLayout* layout = sheet.layout();
  if (!layout) return;
  sheet.setFixedHeight(heightAt(*layout, sheet.width()));
}

void fitHeightOnScreen(QWidget& sheet, QWidget& body, QWidget& footer) {
  if (!body.layout() || !footer.layout()) return;
  const int needed = heightAt(*body.layout(), sheet.width()) +
                     (footer.isVisible() ? heightAt(*footer.layout(), sheet.width()) : 0);
  sheet.setFixedHeight(std::min(needed, contentRoom(sheet)));
  // Grown while shown, it may reach past its screen's edge.
  if (const QScreen* screen = sheet.screen(); screen != nullptr && sheet.isVisible())
    sheet.move(placedFrame(sheet.frameGeometry(), screen->availableGeometry(), false).topLeft());
}

}  // namespace kivo::cloud_sheet_parts

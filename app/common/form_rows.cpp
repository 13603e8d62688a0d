#include "form_rows.h"

#include <QLabel>
#include <QWidget>
#include <algorithm>

namespace kivo {

FormRows::FormRows(QWidget* parent) : QGridLayout(parent) { setColumnStretch(1, 1); }

void FormRows::addLabel(QWidget* label, QWidget* field) {
  if (label == nullptr) return;
  // Top-aligned here; setGeometry gives it the height a label beside a taller field reads best at.
  addWidget(label, next_, 0, Qt::AlignLeft | Qt::AlignTop);
  labeled_.push_back({label, field, next_});
}

void FormRows::addRow(QWidget* label, QWidget* field) {
  addLabel(label, field);
  if (field != nullptr) addWidget(field, next_, 1);
  ++next_;
}

void FormRows::addRow(QWidget* label, QLayout* field) {
  addLabel(label, nullptr);
  if (field != nullptr) addLayout(field, next_, 1);
  ++next_;
}

void FormRows::addRow(const QString& text, QWidget* field) {
  auto* label = new QLabel(text);
  label->setBuddy(field);
  addRow(label, field);
}

void FormRows::addRow(const QString& text, QLayout* field) { addRow(new QLabel(text), field); }

void FormRows::addRow(QWidget* widget) {
  addWidget(widget, next_++, 0, 1, 2);
}

void FormRows::addRow(QLayout* layout) {
  addLayout(layout, next_++, 0, 1, 2);
}

void FormRows::setRowVisible(QWidget* field, bool visible) {
  field->setVisible(visible);
  for (const Labeled& row : labeled_)
    if (row.field == field && row.label) row.label->setVisible(visible);
}

void FormRows::setGeometry(const QRect& rect) {
  QGridLayout::setGeometry(rect);
  // A label is as tall as its field's row, up to 7/4 of its own height, so that its text stays
  // level with a single-line field and near the top of a tall one.
  for (const Labeled& row : labeled_) {
    QWidget* label = row.label;
    if (label == nullptr || label->isHidden()) continue;
    if (label->sizePolicy().verticalPolicy() & QSizePolicy::ExpandFlag) continue;
    const QRect cell = cellRect(row.row, 0);
    if (!cell.isValid()) continue;
    const int height = std::min({cell.height(), label->sizeHint().height() * 7 / 4,
                                 label->maximumHeight()});
    label->setGeometry(label->x(), cell.y(), label->width(), std::max(height, label->height()));
  }
}

}  // namespace kivo

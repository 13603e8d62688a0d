#pragma once

#include <QVBoxLayout>
#include <QWidget>
#include <memory>

namespace kivo {

// The rows of a section, made anew from its model on every change so that nothing stale stays
// on screen. The old rows may be emitting the signal that asked for new ones: they are kept,
// hidden, until the next renewal.
class RenewedRows {
 public:
  // Rows go into `layout`, the layout of the section that owns them.
  explicit RenewedRows(QVBoxLayout& layout) : layout_(layout) {}

  // Retires the current rows and answers the layout of new, empty ones, not yet shown.
  QVBoxLayout& renew() {
    if (rows_) {
      rows_->hide();
      rows_->setParent(nullptr);
    }
    retired_.reset(rows_);
    rows_ = new QWidget(layout_.parentWidget());
    auto* rows = new QVBoxLayout(rows_);
    rows->setContentsMargins(0, 0, 0, 0);
    layout_.addWidget(rows_);
    return *rows;
  }

  // The widget of the current rows, the parent of everything in them.
  QWidget* widget() const noexcept { return rows_; }

 private:
  QVBoxLayout& layout_;
  QWidget* rows_ = nullptr;
  std::unique_ptr<QWidget> retired_;
};

}  // namespace kivo

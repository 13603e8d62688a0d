#pragma once

#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QString>
#include <QVBoxLayout>
#include <QWidget>
#include <string_view>

namespace kivo {

inline QString qtext(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// One section of a grouped settings form: an optional header, rows, an optional footer in the
// secondary style that wraps instead of being cut.
class SettingsSection final : public QGroupBox {
  Q_OBJECT
 public:
  explicit SettingsSection(const QString& header, QWidget* parent = nullptr)
      : QGroupBox(header, parent), rows_(new QFormLayout), outer_(new QVBoxLayout(this)) {
    rows_->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    outer_->addLayout(rows_);
  }
  QFormLayout* rows() const noexcept { return rows_; }
  QVBoxLayout* outer() const noexcept { return outer_; }
  QLabel* addFooter(const QString& text) {
    auto* footer = new QLabel(text);
    footer->setWordWrap(true);
    footer->setForegroundRole(QPalette::PlaceholderText);
    outer_->addWidget(footer);
    return footer;
  }

 private:
  QFormLayout* rows_;
  QVBoxLayout* outer_;
};

}  // namespace kivo

#pragma once

#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QScrollArea>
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

// A settings tab whose sections scroll: a frameless scroll area filling `pane` around a content
// widget with a vertical layout, for the tab to fill and then hand to the scroll area.
struct ScrollingPane {
  QScrollArea* scroll;
  QWidget* content;
  QVBoxLayout* layout;
};
inline ScrollingPane makeScrollingPane(QWidget& pane) {
  auto* outer = new QVBoxLayout(&pane);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(&pane);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setFocusPolicy(Qt::NoFocus);
  scroll->viewport()->setAutoFillBackground(false);
  outer->addWidget(scroll);
  auto* content = new QWidget;
  content->setAutoFillBackground(false);
  return {scroll, content, new QVBoxLayout(content)};
}

}  // namespace kivo

#pragma once

#include <QDateTime>
#include <QFont>
#include <QGroupBox>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QScrollArea>
#include <QString>
#include <QVBoxLayout>
#include <QWidget>
#include <chrono>
#include <string_view>

#include "form_rows.h"
#include "foundation/timestamp.h"
#include "readable_text.h"

namespace kivo {

inline QString qtext(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// A row of plain text that wraps; `secondary` for the quieter style.
inline QLabel* settingsText(const char* text, QWidget* parent, bool secondary = false) {
  auto* label = new QLabel(QString::fromUtf8(text), parent);
  label->setWordWrap(true);
  label->setTextFormat(Qt::PlainText);
  if (secondary) label->setForegroundRole(QPalette::PlaceholderText);
  return label;
}

// The small secondary note under a control.
inline QLabel* settingsFootnote(const char* text, QWidget* parent) {
  QLabel* label = settingsText(text, parent, true);
  QFont small = label->font();
  small.setPointSizeF(small.pointSizeF() * 0.85);
  label->setFont(small);
  return label;
}

// A form's button; a destructive one reads red while it may be pressed.
inline QPushButton* settingsButton(const char* text, QWidget* parent, bool destructive = false) {
  auto* b = new QPushButton(QString::fromUtf8(text), parent);
  if (destructive) tintButtonText(*b, QColor(0xd7, 0x00, 0x15));
  return b;
}

// The abbreviated date and the short time of the user's locale.
inline QString shortDateTime(Timestamp when) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  const QDateTime local = QDateTime::fromMSecsSinceEpoch(ms).toLocalTime();
  const QLocale locale;
  return locale.toString(local.date(), QStringLiteral("MMM d, yyyy")) + QStringLiteral(", ") +
         locale.toString(local.time(), QLocale::ShortFormat);
}

// One section of a grouped settings form: an optional header, rows, an optional footer in the
// secondary style that wraps instead of being cut.
class SettingsSection final : public QGroupBox {
  Q_OBJECT
 public:
  explicit SettingsSection(const QString& header, QWidget* parent = nullptr)
      : QGroupBox(header, parent), rows_(new FormRows), outer_(new QVBoxLayout(this)) {
    outer_->addLayout(rows_);
  }
  FormRows* rows() const noexcept { return rows_; }
  QVBoxLayout* outer() const noexcept { return outer_; }
  QLabel* addFooter(const QString& text) {
    auto* footer = new QLabel(text);
    footer->setWordWrap(true);
    footer->setForegroundRole(QPalette::PlaceholderText);
    outer_->addWidget(footer);
    return footer;
  }

 private:
  FormRows* rows_;
  QVBoxLayout* outer_;
};

// Set on a tab whose sections scroll: the settings window does not scroll it a second time.
inline constexpr char kScrollsItselfProperty[] = "kivoScrollsItself";
// Set by such a tab, which gives its height for a width, when the height its sections take
// changed: the window follows it instead of standing empty below them.
inline constexpr char kWantedHeightProperty[] = "kivoWantedHeight";

// A settings tab whose sections scroll: a frameless scroll area filling `pane` around a content
// widget with a vertical layout, for the tab to fill and then hand to the scroll area.
struct ScrollingPane {
  QScrollArea* scroll;
  QWidget* content;
  QVBoxLayout* layout;
};
inline ScrollingPane makeScrollingPane(QWidget& pane) {
  pane.setProperty(kScrollsItselfProperty, true);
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

/*
 * Turns a snapshot of an import run into widgets: a progress bar, a report of counts with
 * expandable errors and warnings, a failure message, and the buttons that fit the phase. Each
 * widget is built in its constructor from the values passed in and does not follow later changes,
 * so a new state needs new widgets. ImportPhaseView picks the content for a phase, and
 * ImportReportView nests ReportLines for the messages. ImportSheetButtons reads the phase from the
 * model and sends clicks back to it, or to the start callback.
 */
#include "importui/import_views.h"

#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLocale>
#include <QPalette>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

namespace kivo {
namespace {

QString qt(const std::string& value) { return QString::fromStdString(value); }

// The desktop's themed icon, else the style's own where the theme has none.
QIcon themedIcon(const QString& name, const QWidget* widget) {
  // Names other than the three below fall back to the information symbol.
  QStyle::StandardPixmap fallback = QStyle::SP_MessageBoxInformation;
  if (name == "dialog-warning") fallback = QStyle::SP_MessageBoxWarning;
  if (name == "dialog-error") fallback = QStyle::SP_MessageBoxCritical;
  if (name == "process-stop") fallback = QStyle::SP_BrowserStop;
  return QIcon::fromTheme(name, widget->style()->standardIcon(fallback));
}

// The colour is copied into the label's palette during the call, so a caller may pass the address
// of a local; null keeps the inherited colour. The text is selectable, so a failure message can be
// copied.
QWidget* iconLabel(const QString& iconName, const QString& caption, QWidget* parent,
                   const QColor* color = nullptr) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* icon = new QLabel(row);
  icon->setPixmap(themedIcon(iconName, row).pixmap(16, 16));
  auto* label = new QLabel(caption, row);
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  if (color) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, *color);
    label->setPalette(palette);
  }
  layout->addWidget(icon);
  layout->addWidget(label, 1);
  return row;
}

// The text colour half way to the background: quieter than text, still easy to read.
QColor secondary(const QWidget* widget) {
  const QColor text = widget->palette().color(QPalette::WindowText);
  const QColor back = widget->palette().color(QPalette::Window);
  // Weights of 11 and 9 out of 20 give 55% text and 45% window: black on white comes out as 255 *
  // 9 / 20 = 114 per channel.
  return QColor((text.red() * 11 + back.red() * 9) / 20,
                (text.green() * 11 + back.green() * 9) / 20,
                (text.blue() * 11 + back.blue() * 9) / 20);
}

}  // namespace

// ---- progress

std::string ImportProgressView::label(std::int64_t done, std::int64_t total, bool cancelling) {
  // Tested first, as a cancelled run must say so whether or not its total is known.
  if (cancelling) return "Cancelling\u2026";
  if (total == 0) return "Reading notes\u2026";
  return std::to_string(done) + " of " + std::to_string(total) + " notes";
}

ImportProgressView::ImportProgressView(std::int64_t done, std::int64_t total, bool cancelling,
                                       QWidget* parent)
    : QWidget(parent), bar_(new QProgressBar(this)), caption_(new QLabel(this)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);
  bar_->setTextVisible(false);
  // A range of 0 to 0 puts QProgressBar into its busy state, and this branch keeps a zero total
  // away from the division below.
  if (total < 1) {
    bar_->setRange(0, 0);  // not known yet
  } else {
    // Fixed thousandths keep 64-bit counts out of the bar's int range: 3 of 10 gives 300. done is
    // capped at total, so 12 of 10 gives 1000 and stays in range.
    bar_->setRange(0, 1000);
    bar_->setValue(static_cast<int>(std::min<std::int64_t>(done, total) * 1000 / total));
  }
  caption_->setText(qt(label(done, total, cancelling)));
  QPalette palette = caption_->palette();
  palette.setColor(QPalette::WindowText, secondary(this));
  caption_->setPalette(palette);
  layout->addWidget(bar_);
  layout->addWidget(caption_);
}

// ---- report

ReportLines::ReportLines(const std::string& title, const std::vector<std::string>& lines,
                         const QString& iconName, QWidget* parent)
    : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // disclosure_ and text_ stay null in this case, so users of the getters must check them. The
  // explicit hide also keeps the widget hidden when its parent is shown.
  if (lines.empty()) {
    hide();
    return;
  }
  disclosure_ = new QToolButton(this);
  disclosure_->setText(qt(title) + " (" + QString::number(lines.size()) + ")");
  disclosure_->setIcon(themedIcon(iconName, this));
  disclosure_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  disclosure_->setAutoRaise(true);
  disclosure_->setCheckable(true);
  disclosure_->setArrowType(Qt::RightArrow);
  text_ = new QPlainTextEdit(this);
  text_->setReadOnly(true);
  text_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  text_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  text_->setMaximumHeight(140);
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  mono.setPointSizeF(mono.pointSizeF() * 0.85);
  text_->setFont(mono);
  QString joined;
  // The break goes before every line but the first, so the text does not end in an empty line.
  for (std::size_t i = 0; i < lines.size(); ++i) joined += (i ? "\n" : "") + qt(lines[i]);
  text_->setPlainText(joined);
  // Starts closed, matching the unchecked button and its right arrow; from here on the toggled
  // signal keeps arrow and text in step.
  text_->hide();
  QObject::connect(disclosure_, &QToolButton::toggled, this, [this](bool open) {
    disclosure_->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
    text_->setVisible(open);
  });
  layout->addWidget(disclosure_, 0, Qt::AlignLeft);
  layout->addWidget(text_);
}

ImportReportView::ImportReportView(const ImportSummary& summary, QWidget* parent)
    : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(10);
  const QColor dim = secondary(this);
  // The notice stands above the counts and does not replace them, since a cancelled run may have
  // imported notes.
  if (summary.wasCancelled) {
    layout->addWidget(iconLabel(
        "process-stop", tr("Cancelled. Notes imported before cancelling were kept."), this, &dim));
  }
  auto* grid = new QGridLayout;
  grid->setHorizontalSpacing(24);
  grid->setVerticalSpacing(4);
  const QLocale locale;
  int row = 0;
  for (const auto& entry : summary.rows) {
    auto* label = new QLabel(qt(entry.label), this);
    auto* count = new QLabel(locale.toString(static_cast<qlonglong>(entry.count)), this);
    count->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // Zeros are dimmed so that the rows with something to report stand out.
    if (entry.count == 0) {
      QPalette palette = count->palette();
      palette.setColor(QPalette::WindowText, dim);
      count->setPalette(palette);
    }
    grid->addWidget(label, row, 0, Qt::AlignLeft);
    grid->addWidget(count, row, 1, Qt::AlignRight);
    ++row;
  }
  // The empty third column takes the spare width, so the counts stay close to their labels instead
  // of moving to the far edge.
  grid->setColumnStretch(2, 1);
  layout->addLayout(grid);
  // Both are added without a test, because a list without lines hides itself.
  layout->addWidget(new ReportLines("Errors", summary.errors, "dialog-error", this));
  layout->addWidget(new ReportLines("Warnings", summary.warnings, "dialog-warning", this));
}

ImportPhaseView::ImportPhaseView(const ImportPhase& phase, QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  switch (phase.kind) {
    case ImportPhase::Kind::idle:
      break;
    case ImportPhase::Kind::running:
      layout->addWidget(new ImportProgressView(phase.done, phase.total, phase.cancelling, this));
      break;
    case ImportPhase::Kind::finished:
      // A finished phase must carry its summary; the other kinds don't read it.
      layout->addWidget(new ImportReportView(*phase.summary, this));
      break;
    case ImportPhase::Kind::failed: {
      const QColor red(Qt::red);
      layout->addWidget(iconLabel("dialog-warning", qt(phase.message), this, &red));
      break;
    }
  }
}

// ---- buttons

ImportSheetButtons::ImportSheetButtons(ImportModel& model, const std::string& startTitle,
                                       bool canStart, std::function<void()> start, QWidget* parent)
    : QWidget(parent) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addStretch(1);
  // Adds buttons from left to right and records them in buttons_ in the same order. The helper
  // refers to locals and is used only during construction, while each click handler owns its
  // action. An empty action makes the click do nothing.
  auto add = [&](const QString& title, std::function<void()> action) {
    auto* button = new QPushButton(title, this);
    // Return presses only the default button, and nothing while it is disabled.
    button->setAutoDefault(false);
    QObject::connect(button, &QPushButton::clicked, this, [action = std::move(action)] {
      if (action) action();
    });
    layout->addWidget(button);
    buttons_.push_back(button);
    return button;
  };
  const ImportPhase& phase = model.phase();
  switch (phase.kind) {
    case ImportPhase::Kind::running: {
      // Escape cancels the run here, whereas in the idle phase it closes the sheet. Once
      // cancelling is set the button is disabled, and its shortcut with it, so the request isn't
      // sent twice.
      QPushButton* cancel = add(tr("Cancel"), [&model] { model.cancel(); });
      cancel->setShortcut(QKeySequence(Qt::Key_Escape));
      cancel->setEnabled(!phase.cancelling);
      break;
    }
    case ImportPhase::Kind::finished:
    case ImportPhase::Kind::failed: {
      QPushButton* done = add(tr("Done"), [&model] { model.close(); });
      done->setDefault(true);
      break;
    }
    case ImportPhase::Kind::idle: {
      QPushButton* cancel = add(tr("Cancel"), [&model] { model.close(); });
      cancel->setShortcut(QKeySequence(Qt::Key_Escape));
      QPushButton* go = add(qt(startTitle), std::move(start));
      // canStart is taken once, at construction; when the answer changes, the row of buttons has
      // to be built again.
      go->setDefault(canStart);
      go->setEnabled(canStart);
      break;
    }
  }
}

}  // namespace kivo

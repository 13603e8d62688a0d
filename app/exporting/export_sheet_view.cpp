#include "exporting/export_sheet_view.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QUrl>
#include <QVBoxLayout>

#include "common/modal_open.h"
#include "common/readable_text.h"

namespace kivo {

namespace {

QWidget* iconLabel(QStyle::StandardPixmap icon, const QString& text, QWidget* parent,
                   bool secondary = false, const QString& color = {}) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* image = new QLabel(row);
  image->setPixmap(row->style()->standardIcon(icon).pixmap(16, 16));
  auto* label = new QLabel(text, row);
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  if (secondary) label->setForegroundRole(QPalette::PlaceholderText);
  if (!color.isEmpty()) tintText(*label, QColor(color));
  layout->addWidget(image, 0, Qt::AlignTop);
  layout->addWidget(label, 1);
  return row;
}

}  // namespace

ExportReportLines::ExportReportLines(const QString& title, const std::vector<std::string>& lines,
                                     QWidget* parent)
    : QWidget(parent), toggle_(new QPushButton(this)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  toggle_->setText(title + " (" + QString::number(lines.size()) + ")");
  toggle_->setCheckable(true);
  toggle_->setFlat(true);
  toggle_->setStyleSheet(QStringLiteral("text-align: left"));
  toggle_->setIcon(style()->standardIcon(QStyle::SP_ArrowRight));
  auto* box = new QPlainTextEdit(this);
  box->setObjectName(QStringLiteral("reportLines"));
  box->setReadOnly(true);
  box->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  mono.setPointSizeF(mono.pointSizeF() * 0.85);
  box->setFont(mono);
  QString text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) text += '\n';
    text += QString::fromStdString(lines[i]);
  }
  box->setPlainText(text);
  box->setMaximumHeight(140);
  box->setVisible(false);
  layout->addWidget(toggle_);
  layout->addWidget(box);
  connect(toggle_, &QPushButton::toggled, this, [this, box](bool open) {
    box->setVisible(open);
    toggle_->setIcon(style()->standardIcon(open ? QStyle::SP_ArrowDown : QStyle::SP_ArrowRight));
    if (auto* top = window()) top->adjustSize();  // the sheet's height follows its content
  });
}

ExportReportView::ExportReportView(const ExportReportSummary& summary, QWidget* parent)
    : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(10);
  layout->addWidget(
      iconLabel(summary.wasCancelled ? QStyle::SP_BrowserStop : QStyle::SP_DialogApplyButton,
                QString::fromStdString(summary.headline), this, summary.wasCancelled));
  if (summary.lockedLine)
    layout->addWidget(iconLabel(QStyle::SP_MessageBoxInformation,
                                QString::fromStdString(*summary.lockedLine), this, true));
  if (!summary.missingAttachments.empty())
    layout->addWidget(new ExportReportLines(QStringLiteral("Attachments not copied"),
                                            summary.missingAttachments, this));
  if (!summary.errors.empty())
    layout->addWidget(new ExportReportLines(QStringLiteral("Errors"), summary.errors, this));
}

ExportSheet::ExportSheet(ExportModel& model, Reveal reveal, QWidget* parent)
    : QDialog(parent),
      model_(model),
      reveal_(std::move(reveal)),
      title_(new QLabel(this)),
      layout_(new QVBoxLayout(this)) {
  setObjectName(QStringLiteral("exportSheet"));
  setWindowModality(Qt::WindowModal);
  setFixedWidth(440);
  layout_->setSpacing(16);
  layout_->setContentsMargins(20, 20, 20, 20);
  QFont headline = title_->font();
  headline.setBold(true);
  title_->setFont(headline);
  title_->setObjectName(QStringLiteral("exportTitle"));
  layout_->addWidget(title_);
  rebuild();
  observation_ = model_.observe([this](ExportModel::Property) { rebuild(); });
}

void ExportSheet::reject() {
  // Escape presses Cancel during a run, Done otherwise; the sheet goes when the model is idle.
  if (model_.isRunning()) {
    if (!model_.isCancelling()) model_.requestCancel();
  } else {
    model_.dismiss();
  }
}

void ExportSheet::rebuild() {
  delete body_;
  delete buttons_;
  body_ = nullptr;
  buttons_ = nullptr;
  const auto& phase = model_.phase();
  QString title;
  if (std::holds_alternative<ExportModel::Running>(phase)) {
    title = QStringLiteral("Exporting Notes");
    const auto& running = std::get<ExportModel::Running>(phase);
    body_ = new QWidget(this);
    auto* layout = new QVBoxLayout(body_);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* bar = new QProgressBar(body_);
    bar->setTextVisible(false);
    if (running.total < 1) {
      bar->setRange(0, 0);
    } else {
      bar->setRange(0, static_cast<int>(running.total));
      bar->setValue(static_cast<int>(running.done));
    }
    QString status;
    if (model_.isCancelling()) {
      status = QStringLiteral("Cancelling…");
    } else if (running.total == 0) {
      status = QStringLiteral("Reading notes…");
    } else {
      status = QString::number(running.done) + " of " + QString::number(running.total) + " notes";
    }
    auto* line = new QLabel(status, body_);
    line->setObjectName(QStringLiteral("exportStatus"));
    line->setForegroundRole(QPalette::PlaceholderText);
    layout->addWidget(bar);
    layout->addWidget(line);
  } else if (std::holds_alternative<ExportModel::Finished>(phase)) {
    title = model_.wasCancelled() ? QStringLiteral("Export Cancelled")
                                  : QStringLiteral("Export Finished");
    body_ = new ExportReportView(
        ExportReportSummary(std::get<ExportModel::Finished>(phase).report, model_.wasCancelled()),
        this);
  } else if (std::holds_alternative<ExportModel::Failed>(phase)) {
    title = QStringLiteral("Export Failed");
    body_ = iconLabel(QStyle::SP_MessageBoxWarning,
                      QString::fromStdString(std::get<ExportModel::Failed>(phase).message), this,
                      false, QStringLiteral("#c62828"));
  }
  title_->setText(title);
  // The window is named as the sheet is: what the desktop and a screen reader tell of it.
  setWindowTitle(title);
  if (body_) layout_->addWidget(body_);

  buttons_ = new QWidget(this);
  auto* row = new QHBoxLayout(buttons_);
  row->setContentsMargins(0, 0, 0, 0);
  if (const auto* finished = std::get_if<ExportModel::Finished>(&phase);
      finished && finished->report.exported >= 1) {
    auto* show = new QPushButton(QStringLiteral("Show in Files"), buttons_);
    const auto destination = finished->report.destination;
    connect(show, &QPushButton::clicked, this, [this, destination] {
      if (reveal_) reveal_(destination);
    });
    row->addWidget(show);
  }
  row->addStretch();
  QPushButton* primary = nullptr;
  if (model_.isRunning()) {
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), buttons_);
    cancel->setEnabled(!model_.isCancelling());
    connect(cancel, &QPushButton::clicked, this, [this] { model_.requestCancel(); });
    row->addWidget(cancel);
    primary = cancel;
  } else {
    auto* done = new QPushButton(QStringLiteral("Done"), buttons_);
    done->setDefault(true);
    connect(done, &QPushButton::clicked, this, [this] { model_.dismiss(); });
    row->addWidget(done);
    primary = done;
  }
  layout_->addWidget(buttons_);
  adjustSize();
  // The buttons that had the focus went with the phase before: the keyboard stays the sheet's.
  if (primary->isEnabled()) primary->setFocus(Qt::OtherFocusReason);
}

ExportPresentation::ExportPresentation(ExportModel& model, QWidget* window,
                                       ExportSheet::Reveal reveal)
    : model_(model), window_(window), reveal_(std::move(reveal)) {
  observation_ = model_.observe([this](ExportModel::Property property) {
    if (property == ExportModel::Property::phase) sync();
  });
  sync();
}

void ExportPresentation::sync() {
  const bool shown = !std::holds_alternative<ExportModel::Idle>(model_.phase());
  if (shown && !sheet_) {
    sheet_ = new ExportSheet(model_, reveal_, window_);
    openModal(*sheet_);
    // Shown as the folder panel closes: a window manager may hand the keyboard back to the
    // window below, which the sheet blocks.
    sheet_->raise();
    sheet_->activateWindow();
  } else if (!shown && sheet_) {
    // Later: the sheet may be closing from its own Done button.
    ExportSheet* sheet = sheet_;
    sheet_ = nullptr;
    sheet->hide();
    sheet->deleteLater();
  }
}


}  // namespace kivo

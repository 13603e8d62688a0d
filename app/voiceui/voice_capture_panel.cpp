#include "voiceui/voice_capture_panel.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace kivo {

namespace {

using Kind = VoiceCaptureModel::State::Kind;

QString q(const std::string& text) { return QString::fromStdString(text); }

// A microphone in the label's colour, drawn at the label's size.
QPixmap microphone(const QColor& color, int side, qreal scale) {
  QPixmap pixmap(QSize(side, side) * scale);
  pixmap.setDevicePixelRatio(scale);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(color);
  const qreal w = side;
  painter.drawRoundedRect(QRectF(w * 0.34, w * 0.06, w * 0.32, w * 0.56), w * 0.16, w * 0.16);
  QPen pen(color, w * 0.09);
  pen.setCapStyle(Qt::RoundCap);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  painter.drawArc(QRectF(w * 0.22, w * 0.2, w * 0.56, w * 0.58), 180 * 16, 180 * 16);
  painter.drawLine(QPointF(w * 0.5, w * 0.78), QPointF(w * 0.5, w * 0.92));
  painter.drawLine(QPointF(w * 0.36, w * 0.92), QPointF(w * 0.64, w * 0.92));
  return pixmap;
}

QLabel* wrappingLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignLeading | Qt::AlignTop);
  label->setAccessibleName(text);
  label->setAccessibleDescription(text);
  return label;
}

}  // namespace

VoiceCapturePanel::VoiceCapturePanel(VoiceCaptureModel& model, QWidget* parent)
    : QWidget(parent), model_(model) {
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  setFixedWidth(340);
  stateObservation_ = model_.observeState([this] { modelChanged(); });
  downloadObservation_ = model_.observeIsDownloading([this] { modelChanged(); });
  rebuild();
}

QPushButton* VoiceCapturePanel::button(const QString& title) const {
  for (const auto& shown : buttons_)
    if (shown && shown->text() == title) return shown;
  return nullptr;
}

void VoiceCapturePanel::modelChanged() {
  const auto& state = model_.state();
  // The live text changes in place: the rest of the panel stays as it is.
  if (built_ && state.kind == Kind::listening && shownKind_ == Kind::listening && liveText_) {
    liveText_->setText(q(state.payload));
    return;
  }
  if (built_ && state.kind == shownKind_ && model_.isDownloading() == shownDownloading_ &&
      state.kind != Kind::unavailable && state.kind != Kind::askingForModel)
    return;
  rebuild();
}

QPushButton* VoiceCapturePanel::addButton(const QString& title, std::function<void()> action) {
  auto* button = new QPushButton(title, content_);
  button->setAutoDefault(false);
  connect(button, &QPushButton::clicked, this, [action = std::move(action)] { action(); });
  buttons_.push_back(button);
  return button;
}

void VoiceCapturePanel::rebuild() {
  const VoiceCaptureModel::State state = model_.state();
  shownKind_ = state.kind;
  shownDownloading_ = model_.isDownloading();
  built_ = true;
  buttons_.clear();
  default_ = nullptr;
  escape_ = nullptr;
  message_ = nullptr;
  liveText_ = nullptr;
  scroll_ = nullptr;
  // A button of the old content may be the one whose click led here.
  if (content_) {
    column_->removeWidget(content_);
    content_->hide();
    content_->deleteLater();
  }
  content_ = new QWidget(this);
  column_->addWidget(content_);
  auto* stack = new QVBoxLayout(content_);
  stack->setSpacing(12);
  stack->setContentsMargins(16, 16, 16, 16);
  stack->setAlignment(Qt::AlignLeading | Qt::AlignTop);

  VoiceCaptureModel* model = &model_;
  const auto cancel = [model] { model->cancel(); };
  const auto dismiss = [model] { model->dismiss(); };
  std::vector<QPushButton*> row;
  switch (state.kind) {
    case Kind::askingForModel:
      if (shownDownloading_) {
        auto* line = new QHBoxLayout;
        auto* progress = new QProgressBar(content_);
        progress->setRange(0, 0);
        progress->setTextVisible(false);
        progress->setFixedSize(48, 10);
        line->addWidget(progress, 0, Qt::AlignVCenter);
        message_ = wrappingLabel(downloadingText, content_);
        line->addWidget(message_, 1, Qt::AlignVCenter);
        stack->addLayout(line);
        escape_ = addButton("Cancel", cancel);
        row = {escape_};
      } else {
        message_ = wrappingLabel(q(VoiceCaptureModel::modelQuestion(state.payload)), content_);
        stack->addWidget(message_);
        escape_ = addButton("Not Now", [model] { model->answerModelQuestion(false); });
        default_ = addButton("Download", [model] { model->answerModelQuestion(true); });
        row = {escape_, default_};
      }
      break;
    case Kind::listening: {
      auto* line = new QHBoxLayout;
      line->setSpacing(6);
      const QColor red(0xD7, 0x26, 0x1E);
      auto* icon = new QLabel(content_);
      icon->setPixmap(microphone(red, 16, devicePixelRatioF()));
      icon->setAccessibleName(listeningText);
      line->addWidget(icon);
      message_ = new QLabel(listeningText, content_);
      QPalette palette = message_->palette();
      palette.setColor(QPalette::WindowText, red);
      message_->setPalette(palette);
      QFont font = message_->font();
      font.setBold(true);
      message_->setFont(font);
      // Updated often: screen readers follow the label rather than an announcement.
      message_->setAccessibleName(listeningText);
      message_->setAccessibleDescription(listeningText);
      line->addWidget(message_);
      line->addStretch(1);
      stack->addLayout(line);
      scroll_ = new QScrollArea(content_);
      scroll_->setWidgetResizable(true);
      scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
      scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
      scroll_->setMinimumHeight(60);
      scroll_->setMaximumHeight(160);
      liveText_ = new QLabel(q(state.payload));
      liveText_->setWordWrap(true);
      liveText_->setAlignment(Qt::AlignLeading | Qt::AlignTop);
      liveText_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
      liveText_->setContentsMargins(4, 4, 4, 4);
      scroll_->setWidget(liveText_);
      stack->addWidget(scroll_);
      escape_ = addButton("Cancel", cancel);
      default_ = addButton("Stop", [model] { model->stop(); });
      row = {escape_, default_};
      break;
    }
    case Kind::unavailable:
      message_ = wrappingLabel(q(state.payload), content_);
      stack->addWidget(message_);
      default_ = addButton("OK", dismiss);
      row = {default_};
      break;
    case Kind::stoppedByInput:
      message_ = wrappingLabel(stoppedByInputText, content_);
      stack->addWidget(message_);
      default_ = addButton("OK", dismiss);
      row = {default_};
      break;
    case Kind::idle:
    case Kind::done:
      break;
  }
  if (!row.empty()) {
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    for (QPushButton* button : row) buttons->addWidget(button);
    stack->addLayout(buttons);
  }
  if (default_) default_->setDefault(true);
  adjustSize();
  if (QWidget* top = window(); top != this) top->adjustSize();
}

void VoiceCapturePanel::keyPressEvent(QKeyEvent* event) {
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && default_) {
    default_->click();
    return;
  }
  if (event->key() == Qt::Key_Escape && escape_) {
    escape_->click();
    return;
  }
  QWidget::keyPressEvent(event);
}

}  // namespace kivo

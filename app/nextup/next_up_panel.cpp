#include "nextup/next_up_panel.h"

#include <QApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>
#include <chrono>
#include <cmath>

#include "common/accessible_popup.h"
#include "mainwindow/main_window.h"
#include "mainwindow/main_window_state.h"
#include "mainwindow/sidebar_view.h"
#include "notelist/symbol_images.h"

namespace kivo {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

QIcon iconFor(const char* symbol, const QColor& color) {
  if (isPaintedSymbol(symbol)) return symbolIcon(symbol, color);
  QIcon icon = bundledSymbolIcon(symbol, color);
  return icon.isNull() ? symbolIcon(symbol, color) : icon;
}

QPushButton* addButton(QBoxLayout* row, const QString& text, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setAutoDefault(false);
  row->addWidget(button);
  return button;
}

const char* timerSymbol(NextUpModel::TimerState::Kind kind) {
  switch (kind) {
    case NextUpModel::TimerState::Kind::running: return "timer";
    case NextUpModel::TimerState::Kind::finished: return "bell.fill";
    case NextUpModel::TimerState::Kind::idle: break;
  }
  return "arrow.forward.circle";
}

}  // namespace

QString countdownText(std::optional<double> remainingSeconds) {
  const double left = std::max(0.0, remainingSeconds.value_or(0.0));
  const auto seconds = static_cast<long long>(std::ceil(left));
  return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QChar('0'));
}

// ---- the card

NextUpPanel::NextUpPanel(std::shared_ptr<NextUpModel> model, QWidget* parent)
    : QFrame(parent, Qt::Popup), model_(std::move(model)) {
  markAsAccessibleDialog(*this, QStringLiteral("Next Up"));
  setObjectName("NextUpPanel");
  setFrameShape(QFrame::StyledPanel);
  setFixedWidth(320);
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(14, 14, 14, 14);
  column_->setSpacing(12);
  ticker_ = new QTimer(this);
  ticker_->setInterval(1000);
  connect(ticker_, &QTimer::timeout, this, [this] { tick(); });
  observation_ = model_->observe([this](NextUpModel::Property property) {
    if (property != NextUpModel::Property::toolbarTimerState) rebuild();
  });
  rebuild();
}

void NextUpPanel::tick() {
  if (!countdown_) return;
  const std::optional<double> left = model_->remaining(model_->now());
  countdown_->setText(countdownText(left));
  const auto seconds = static_cast<long long>(std::ceil(std::max(0.0, left.value_or(0.0))));
  countdown_->setAccessibleName(QStringLiteral("Timer, %1 minutes %2 seconds left")
                                    .arg(seconds / 60)
                                    .arg(seconds % 60));
}

QString NextUpPanel::countdown() const { return countdown_ ? countdown_->text() : QString(); }
QString NextUpPanel::countdownAccessibleName() const {
  return countdown_ ? countdown_->accessibleName() : QString();
}

QPushButton* NextUpPanel::button(const QString& text) const {
  for (QPushButton* button : findChildren<QPushButton*>())
    if (button->text() == text && !button->isHidden()) return button;
  return nullptr;
}

QStringList NextUpPanel::texts() const {
  QStringList texts;
  for (QLabel* label : findChildren<QLabel*>())
    if (!label->text().isEmpty()) texts << label->text();
  return texts;
}

void NextUpPanel::rebuild() {
  while (QLayoutItem* item = column_->takeAt(0)) {
    if (QWidget* widget = item->widget()) widget->deleteLater();
    if (QLayout* layout = item->layout()) {
      while (QLayoutItem* inner = layout->takeAt(0)) {
        if (inner->widget()) inner->widget()->deleteLater();
        delete inner;
      }
    }
    delete item;
  }
  for (QWidget* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) child->hide();
  open_.clear();
  countdown_.clear();
  ticker_->stop();
  if (model_->isLocked()) return;

  const QColor secondary = palette().color(QPalette::PlaceholderText);
  const std::optional<FocusCandidate>& candidate = model_->candidate();
  if (!candidate) {
    auto* nothing = new QLabel(QStringLiteral("Nothing is waiting."), this);
    nothing->setForegroundRole(QPalette::PlaceholderText);
    column_->addWidget(nothing);
    if (model_->canCaptureVoice()) {
      auto* voice = new QPushButton(iconFor("mic", palette().color(QPalette::ButtonText)),
                                    QStringLiteral("Capture Voice Note"), this);
      voice->setAutoDefault(false);
      connect(voice, &QPushButton::clicked, this, [model = model_] {
        if (!model->canCaptureVoice()) return;
        model->setPresented(false);
        model->startVoiceCapture();
      });
      column_->addWidget(voice);
    }
  } else {
    QString kind;
    const char* symbol = "circle";
    std::string title;
    std::optional<std::string> line;
    if (const auto* reminder = std::get_if<ReminderCandidate>(&candidate->value)) {
      kind = QStringLiteral("Reminder");
      symbol = "bell";
      title = reminder->title;
      line = reminder->lineText;
    } else if (const auto* todo = std::get_if<TodoCandidate>(&candidate->value)) {
      kind = QStringLiteral("To-do");
      title = todo->title;
      line = todo->lineText;
    } else {
      const auto& note = std::get<NoteCandidate>(candidate->value);
      kind = QStringLiteral("Captured");
      symbol = "tray.and.arrow.down";
      title = note.title;
    }
    auto* text = new QWidget(this);
    text->setObjectName("CandidateText");
    auto* stack = new QVBoxLayout(text);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(4);
    auto* kindRow = new QHBoxLayout;
    auto* kindIcon = new QLabel(text);
    kindIcon->setPixmap(iconFor(symbol, secondary).pixmap(12, 12));
    auto* kindLabel = new QLabel(kind, text);
    QFont caption = kindLabel->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    kindLabel->setFont(caption);
    kindLabel->setForegroundRole(QPalette::PlaceholderText);
    kindRow->addWidget(kindIcon);
    kindRow->addWidget(kindLabel);
    kindRow->addStretch();
    stack->addLayout(kindRow);
    auto* titleLabel = new QLabel(q(title), text);
    QFont headline = titleLabel->font();
    headline.setBold(true);
    titleLabel->setFont(headline);
    titleLabel->setWordWrap(true);
    titleLabel->setTextFormat(Qt::PlainText);
    titleLabel->setMaximumHeight(QFontMetrics(headline).lineSpacing() * 2);
    stack->addWidget(titleLabel);
    if (line) {
      auto* lineLabel = new QLabel(q(*line), text);
      lineLabel->setWordWrap(true);
      lineLabel->setTextFormat(Qt::PlainText);
      lineLabel->setMaximumHeight(lineLabel->fontMetrics().lineSpacing() * 3);
      stack->addWidget(lineLabel);
    }
    text->setAccessibleName(kind + QStringLiteral(", ") + q(title));
    column_->addWidget(text);

    auto* row = new QHBoxLayout;
    open_ = addButton(row, QStringLiteral("Open"), this);
    open_->setDefault(true);
    connect(open_, &QPushButton::clicked, this, [model = model_] { model->openCandidate(); });
    connect(addButton(row, QStringLiteral("Later"), this), &QPushButton::clicked, this,
            [model = model_] { model->hideCandidate(); });
    if (model_->canCheckOff())
      connect(addButton(row, QStringLiteral("Done"), this), &QPushButton::clicked, this,
              [model = model_] { model->checkOff(); });
    row->addStretch();
    connect(addButton(row, QStringLiteral("Not Today"), this), &QPushButton::clicked, this,
            [model = model_] { model->hideCard(); });
    column_->addLayout(row);
  }

  auto* divider = new QFrame(this);
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Sunken);
  column_->addWidget(divider);

  const QColor text = palette().color(QPalette::ButtonText);
  const NextUpModel::TimerState& timer = model_->timerState();
  if (timer.kind == NextUpModel::TimerState::Kind::idle) {
    auto* start = new QPushButton(iconFor("timer", text), QStringLiteral("2-Minute Timer"), this);
    start->setAutoDefault(false);
    connect(start, &QPushButton::clicked, this, [model = model_] { model->startTimer(); });
    column_->addWidget(start);
  } else {
    auto* row = new QHBoxLayout;
    auto* icon = new QLabel(this);
    icon->setPixmap(iconFor(timerSymbol(timer.kind), text).pixmap(16, 16));
    row->addWidget(icon);
    if (timer.kind == NextUpModel::TimerState::Kind::running) {
      countdown_ = new QLabel(this);
      countdown_->setObjectName("NextUpCountdown");
      row->addWidget(countdown_);
      tick();
      ticker_->start();
    } else {
      row->addWidget(new QLabel(QStringLiteral("Time's up"), this));
    }
    row->addStretch();
    connect(addButton(row, QStringLiteral("Dismiss"), this), &QPushButton::clicked, this,
            [model = model_] { model->stopTimer(); });
    column_->addLayout(row);
  }

  if (model_->notice()) {
    auto* notice = new QLabel(q(*model_->notice()), this);
    QFont caption = notice->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    notice->setFont(caption);
    notice->setForegroundRole(QPalette::PlaceholderText);
    notice->setWordWrap(true);
    column_->addWidget(notice);
  }
  adjustSize();
}

void NextUpPanel::hideEvent(QHideEvent* event) {
  QFrame::hideEvent(event);
  // The popup closed by a click outside or Escape.
  if (model_->isPresented()) model_->setPresented(false);
}

void NextUpPanel::keyPressEvent(QKeyEvent* event) {
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && open_) {
    open_->click();
    return;
  }
  QFrame::keyPressEvent(event);
}

// ---- the toolbar button

NextUpToolbarButton::NextUpToolbarButton(std::shared_ptr<NextUpModel> model,
                                         AppEnvironment& environment, QWidget* parent)
    : QToolButton(parent), model_(std::move(model)), environment_(environment) {
  setObjectName("NextUpToolbarButton");
  setText(QStringLiteral("Next Up"));
  setToolTip(QStringLiteral("Next Up"));
  setAccessibleName(QStringLiteral("Next Up"));
  setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  connect(this, &QToolButton::clicked, this, [this] {
    if (model_->isPresented())
      model_->setPresented(false);
    else
      model_->present();
  });
  observation_ = model_->observe([this](NextUpModel::Property property) {
    if (property == NextUpModel::Property::toolbarTimerState) showState();
    if (property == NextUpModel::Property::isPresented) syncPanel();
  });
  lockTokens_[0] = environment_.appLock().onDidLock([this] { showState(); });
  lockTokens_[1] = environment_.appLock().onDidUnlock([this] { showState(); });
  showState();
}

NextUpToolbarButton::~NextUpToolbarButton() {
  for (auto& token : lockTokens_)
    if (token) environment_.appLock().removeHandler(*token);
  delete panel_.data();
}

QString NextUpToolbarButton::symbolName() const {
  return QString::fromLatin1(timerSymbol(model_->toolbarTimerState().kind));
}

void NextUpToolbarButton::showState() {
  setIcon(iconFor(timerSymbol(model_->toolbarTimerState().kind),
                  palette().color(QPalette::ButtonText)));
  setEnabled(!environment_.appLock().isLocked());
}

void NextUpToolbarButton::syncPanel() {
  if (!model_->isPresented()) {
    if (panel_) panel_->hide();
    return;
  }
  if (!panel_) panel_ = new NextUpPanel(model_, this);
  panel_->adjustSize();
  panel_->move(mapToGlobal(QPoint(0, height())));
  panel_->show();
  panel_->setFocus();
}

void NextUpToolbarButton::install() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  MainWindow::presentations().push_back([](MainWindow& window) {
    MainWindowState& state = window.state();
    AppEnvironment& environment = state.environment();
    std::shared_ptr<NextUpModel> model = NextUpModel::make(environment);
    MainWindowState* statePointer = &state;
    model->openNote = [statePointer](const std::string& noteId, std::optional<std::int64_t>) {
      if (!statePointer->model().noteExists(noteId)) return false;
      statePointer->model().revealNote(noteId);
      return true;
    };
    model->isAppActive = [] {
      return QGuiApplication::applicationState() == Qt::ApplicationActive;
    };
    QPointer<MainWindow> host(&window);
    model->canPresentOnTimerEnd = [host] {
      if (!host) return false;
      QWidget* top = host->window();
      return top->windowHandle() != nullptr && top->windowHandle()->isActive();
    };
    model->undoManager = state.undoManager();
    model->startVoiceCapture = state.startVoiceCapture;
    state.addCloseStep([weak = std::weak_ptr<NextUpModel>(model)] {
      if (auto closing = weak.lock()) closing->windowWillClose();
    });
    auto* button = new NextUpToolbarButton(model, environment, window.toolbarSlot());
    // After "New Note", before the row's trailing stretch.
    if (auto* row = qobject_cast<QBoxLayout*>(window.toolbarSlot()->layout()))
      row->insertWidget(std::max(0, row->count() - 1), button);
    else
      window.toolbarSlot()->layout()->addWidget(button);
  });
}

}  // namespace kivo

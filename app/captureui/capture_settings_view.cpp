#include "captureui/capture_settings_view.h"

#include <QApplication>
#include <QKeyEvent>
#include <QSignalBlocker>

#include "captureui/capture_shortcut.h"
#include "captureui/key_positions.h"
#include "common/settings_form.h"

namespace kivo {

namespace {

constexpr const char* kFooter =
    "Works from any app and needs no extra permission. Press Delete while recording to turn it "
    "off.";
// Outside the letters and digits: refused as not a letter or number key.
constexpr std::uint16_t kOtherKey = 0xFFFF;

std::optional<std::uint16_t> keyFromQt(int key) {
  char name = 0;
  if (key >= Qt::Key_A && key <= Qt::Key_Z) name = static_cast<char>('a' + (key - Qt::Key_A));
  if (key >= Qt::Key_0 && key <= Qt::Key_9) name = static_cast<char>('0' + (key - Qt::Key_0));
  if (name == 0) return std::nullopt;
  for (const auto& [code, each] : KeyCombo::keyNames())
    if (each == name) return static_cast<std::uint16_t>(code);
  return std::nullopt;
}

}  // namespace

RecordedKey recordedKey(const QKeyEvent& event) {
  std::uint64_t modifiers = 0;
  const Qt::KeyboardModifiers held = event.modifiers();
  if (held & Qt::ShiftModifier) modifiers |= KeyCombo::shift;
  if (held & Qt::ControlModifier) modifiers |= KeyCombo::control;
  if (held & Qt::AltModifier) modifiers |= KeyCombo::option;
  if (held & Qt::MetaModifier) modifiers |= KeyCombo::command;
  switch (event.key()) {
    case Qt::Key_Escape:
      return {CaptureSettingsModel::escapeKey, modifiers};
    case Qt::Key_Backspace:
      return {CaptureSettingsModel::deleteKey, modifiers};
    case Qt::Key_Delete:
      return {CaptureSettingsModel::forwardDeleteKey, modifiers};
    default:
      break;
  }
  // The keypad's digits are other keys than the row's, whatever they type.
  if (event.modifiers() & Qt::KeypadModifier) return {kOtherKey, modifiers};
  // The key's position, not what the layout makes of it.
  if (event.nativeScanCode() > 8) {
    if (const auto code = keyCodeForScanCode(event.nativeScanCode() - 8))
      return {static_cast<std::uint16_t>(*code), modifiers};
    return {kOtherKey, modifiers};
  }
  return {keyFromQt(event.key()).value_or(kOtherKey), modifiers};
}

KeyMonitor::~KeyMonitor() { stop(); }

void KeyMonitor::start(Handler handler) {
  stop();
  handler_ = std::move(handler);
  qApp->installEventFilter(this);
  if (onChange) onChange();
}

void KeyMonitor::stop() {
  if (!handler_) return;
  qApp->removeEventFilter(this);
  handler_ = nullptr;
  if (onChange) onChange();
}

bool KeyMonitor::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  if (type == QEvent::ShortcutOverride) {
    // Taken here, so that no menu shortcut fires while recording.
    event->accept();
    return true;
  }
  if (type != QEvent::KeyPress || !handler_ || !watched->isWidgetType()) {
    return type == QEvent::KeyRelease && handler_ != nullptr && watched->isWidgetType();
  }
  const auto* key = static_cast<QKeyEvent*>(event);
  // Modifiers alone are not a press to judge yet.
  switch (key->key()) {
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Alt:
    case Qt::Key_Meta:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
    case Qt::Key_CapsLock:
    case Qt::Key_NumLock:
    case Qt::Key_AltGr:
      return true;
    default:
      break;
  }
  const Handler handler = handler_;
  if (handler(*key)) stop();
  return true;
}

ShortcutRecorder::ShortcutRecorder(CaptureSettingsModel& model, QWidget* parent)
    : QPushButton(parent), model_(model) {
  monitor_.onChange = [this] { update(); };
  connect(this, &QPushButton::clicked, this, [this] {
    if (monitor_.isRecording()) {
      monitor_.stop();
      return;
    }
    monitor_.start([this](const QKeyEvent& event) {
      const RecordedKey key = recordedKey(event);
      return model_.handleKey(key.keyCode, key.modifiers) != RecordedKeyOutcome::rejected;
    });
  });
  update();
}

void ShortcutRecorder::update() {
  const CaptureSettings& settings = model_.settings();
  const QString shown =
      settings.shortcutEnabled() ? shortcutText(settings.combo()) : QString("Off");
  setText(monitor_.isRecording() ? QString("Type shortcut\u2026") : shown);
  setAccessibleName("Capture Thought shortcut, " + shown);
  setAccessibleDescription(monitor_.isRecording() ? "Press the new shortcut, Escape to cancel"
                                                  : "Activate to record a new shortcut");
}

void ShortcutRecorder::hideEvent(QHideEvent* event) {
  monitor_.stop();
  QPushButton::hideEvent(event);
}

std::function<CaptureSettingsModel*()>& CaptureSettingsView::modelProvider() {
  static std::function<CaptureSettingsModel*()> provider;
  return provider;
}

QWidget* CaptureSettingsView::makePane() {
  CaptureSettingsModel* model = modelProvider() ? modelProvider()() : nullptr;
  if (model == nullptr) return new QWidget;
  return new CaptureSettingsView(*model);
}

CaptureSettingsView::CaptureSettingsView(CaptureSettingsModel& model, QWidget* parent)
    : QWidget(parent), model_(model) {
  auto* layout = new QVBoxLayout(this);

  auto* shortcut = new SettingsSection(QString());
  shortcutToggle_ = new QCheckBox("Capture Thought shortcut");
  shortcut->rows()->addRow(shortcutToggle_);
  recorder_ = new ShortcutRecorder(model_);
  shortcut->rows()->addRow("Shortcut", recorder_);
  shortcut->addFooter(kFooter);
  layout->addWidget(shortcut);

  auto* appearance = new SettingsSection(QString());
  // The desktop's tray (status area) stands where the other platform has its menu bar.
  menuBarToggle_ = new QCheckBox("Show in the system tray");
  loginToggle_ = new QCheckBox("Open at login");
  appearance->rows()->addRow(menuBarToggle_);
  appearance->rows()->addRow(loginToggle_);
  layout->addWidget(appearance);

  auto* messages = new SettingsSection(QString());
  messageSection_ = messages;
  message_ = new QLabel;
  message_->setWordWrap(true);
  QPalette red = message_->palette();
  red.setColor(QPalette::WindowText, QColor(200, 30, 30));
  message_->setPalette(red);
  approval_ = new QPushButton("Open Login Items Settings");
  messages->rows()->addRow(message_);
  messages->rows()->addRow(approval_);
  approvalRows_ = messages->rows();
  layout->addWidget(messages);
  layout->addStretch();

  // On the state change, however it came (an assistive technology toggles without a click);
  // update() sets the boxes with their signals blocked.
  connect(shortcutToggle_, &QCheckBox::toggled, this,
          [this](bool on) { model_.setShortcutEnabled(on); });
  connect(menuBarToggle_, &QCheckBox::toggled, this,
          [this](bool on) { model_.settings().setShowInMenuBar(on); });
  connect(loginToggle_, &QCheckBox::toggled, this, [this](bool on) { model_.setOpenAtLogin(on); });
  connect(approval_, &QPushButton::clicked, this, [this] { model_.openLoginItemSettings(); });
  // Screen readers read the live label: its description changes with each announcement.
  model_.announce = [label = QPointer<QLabel>(message_)](const std::string& text) {
    if (label) label->setAccessibleDescription(qtext(text));
  };
  observation_ = model_.observe([this] { update(); });
  update();
}

void CaptureSettingsView::showEvent(QShowEvent* event) {
  model_.refreshLoginItem();
  QWidget::showEvent(event);
}

void CaptureSettingsView::update() {
  const CaptureSettings& settings = model_.settings();
  const bool available = model_.shortcutsAvailable();
  {
    const QSignalBlocker shortcut(shortcutToggle_);
    const QSignalBlocker menuBar(menuBarToggle_);
    const QSignalBlocker login(loginToggle_);
    shortcutToggle_->setChecked(settings.shortcutEnabled());
    menuBarToggle_->setChecked(settings.showInMenuBar());
    loginToggle_->setChecked(settings.openAtLogin());
  }
  recorder_->setEnabled(available && settings.shortcutEnabled());
  recorder_->update();
  std::optional<std::string> text = model_.message();
  if (!text && !available) text = std::string(CaptureHotKeyController::unavailableMessage);
  messageSection_->setVisible(text.has_value());
  message_->setText(text ? qtext(*text) : QString());
  // A hidden button's row would still take its height.
  approvalRows_->setRowVisible(approval_, model_.needsLoginApproval());
}

}  // namespace kivo

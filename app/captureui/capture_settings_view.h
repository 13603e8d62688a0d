#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <memory>

#include "captureui/capture_settings_model.h"
#include "common/form_rows.h"

class QKeyEvent;

namespace kivo {

// A key press as a stored combination counts it: the key position (from the evdev scan code,
// else from Qt's key where the platform gives no scan code) and the four modifier flags.
struct RecordedKey {
  std::uint16_t keyCode;
  std::uint64_t modifiers;
};
RecordedKey recordedKey(const QKeyEvent& event);

// While recording, every key press of this application goes to the handler and to nothing
// else; the handler answers whether recording is over.
class KeyMonitor final : public QObject {
  Q_OBJECT
 public:
  using Handler = std::function<bool(const QKeyEvent&)>;
  ~KeyMonitor() override;

  bool isRecording() const noexcept { return handler_ != nullptr; }
  void start(Handler handler);
  void stop();
  std::function<void()> onChange;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  Handler handler_;
};

// The button that shows the shortcut and records a new one.
class ShortcutRecorder final : public QPushButton {
  Q_OBJECT
 public:
  explicit ShortcutRecorder(CaptureSettingsModel& model, QWidget* parent = nullptr);
  KeyMonitor& monitor() noexcept { return monitor_; }
  void update();

 protected:
  void hideEvent(QHideEvent* event) override;

 private:
  CaptureSettingsModel& model_;
  KeyMonitor monitor_;
};

// The Capture tab of the settings window.
class CaptureSettingsView final : public QWidget {
  Q_OBJECT
 public:
  explicit CaptureSettingsView(CaptureSettingsModel& model, QWidget* parent = nullptr);

  // The model the application keeps for the tab; none without one (no library).
  static std::function<CaptureSettingsModel*()>& modelProvider();
  // The tab's pane: this view over the application's model, else an empty pane.
  static QWidget* makePane();

  QCheckBox* shortcutToggle() const { return shortcutToggle_; }
  ShortcutRecorder* recorder() const { return recorder_; }
  QCheckBox* menuBarToggle() const { return menuBarToggle_; }
  QCheckBox* loginToggle() const { return loginToggle_; }
  QLabel* messageLabel() const { return message_; }
  QPushButton* approvalButton() const { return approval_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void update();

  CaptureSettingsModel& model_;
  QCheckBox* shortcutToggle_;
  ShortcutRecorder* recorder_;
  QCheckBox* menuBarToggle_;
  QCheckBox* loginToggle_;
  QWidget* messageSection_;
  QLabel* message_;
  QPushButton* approval_;
  FormRows* approvalRows_;
  ObservationToken observation_;
};

}  // namespace kivo

#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

#include "db/observation_token.h"
#include "voiceui/voice_capture_model.h"

namespace kivo {

class VoicePanelController;
class VoiceCapturePanel;

// The floating window of a voice note: a tool window above the others that stays on screen when
// the application is in the background; its close button asks the controller.
class VoicePanelWindow final : public QWidget {
  Q_OBJECT
 public:
  VoicePanelWindow(VoiceCaptureModel& model, VoicePanelController& controller);
  VoiceCapturePanel* content() const { return content_; }
  // Closes the window for good; only the controller does.
  void closeForModel();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QPointer<VoicePanelController> controller_;
  VoiceCapturePanel* content_ = nullptr;
  bool closing_ = false;
};

// Shows the panel while the model is out of its resting states and closes it once it is back.
class VoicePanelController final : public QObject {
  Q_OBJECT
 public:
  static constexpr const char* title = "Voice Note";

  explicit VoicePanelController(VoiceCaptureModel& model, QObject* parent = nullptr);
  ~VoicePanelController() override;

  VoicePanelWindow* panel() const { return panel_.data(); }
  // The title-bar close button: the model is cancelled or dismissed, and the state it reaches
  // closes the panel. Always false.
  bool windowShouldClose();

 private:
  void refresh();

  VoiceCaptureModel& model_;
  QPointer<VoicePanelWindow> panel_;
  ObservationToken subscription_;
};

}  // namespace kivo

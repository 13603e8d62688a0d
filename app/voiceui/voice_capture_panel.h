#pragma once

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QWidget>
#include <functional>

#include "db/observation_token.h"
#include "voiceui/voice_capture_model.h"

class QVBoxLayout;

namespace kivo {

// The panel's content: for each state of the model the question, the download's progress, the
// live text or the outcome, with the buttons that drive the model. It never changes the model's
// data itself.
class VoiceCapturePanel final : public QWidget {
  Q_OBJECT
 public:
  static constexpr const char* listeningText = "Listening…";
  static constexpr const char* downloadingText = "Downloading the speech model…";
  static constexpr const char* stoppedByInputText =
      "Recording stopped because the microphone changed.";

  explicit VoiceCapturePanel(VoiceCaptureModel& model, QWidget* parent = nullptr);

  // The label of the question or the outcome: its accessible description carries the text, so
  // screen readers announce it.
  QLabel* messageLabel() const { return message_; }
  QLabel* liveTextLabel() const { return liveText_; }
  QScrollArea* liveTextScroll() const { return scroll_; }
  // The buttons on show, by their titles.
  QPushButton* button(const QString& title) const;
  QPushButton* defaultButton() const { return default_; }
  QPushButton* escapeButton() const { return escape_; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void rebuild();
  void modelChanged();
  QPushButton* addButton(const QString& title, std::function<void()> action);

  VoiceCaptureModel& model_;
  VoiceCaptureModel::State::Kind shownKind_ = VoiceCaptureModel::State::Kind::idle;
  bool shownDownloading_ = false;
  bool built_ = false;
  QVBoxLayout* column_ = nullptr;
  QWidget* content_ = nullptr;
  QPointer<QLabel> message_;
  QPointer<QLabel> liveText_;
  QPointer<QScrollArea> scroll_;
  QPointer<QPushButton> default_;
  QPointer<QPushButton> escape_;
  QList<QPointer<QPushButton>> buttons_;
  ObservationToken stateObservation_;
  ObservationToken downloadObservation_;
};

}  // namespace kivo

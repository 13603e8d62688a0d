#pragma once

#include <QDialog>
#include <QString>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cloudsyncui/cloud_sync_controller.h"
#include "db/observation_token.h"

class QCheckBox;
class QFormLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace kivo {

// Shows the 24 recovery words the controller offers once, copies them to the clipboard for a
// minute, and asks three of them back before the new key is taken into use; at the first set-up
// the words may be skipped once the risk is acknowledged. It keeps only what is typed and shown;
// the controller decides everything.
//
// The words never leave the sheet but for the clipboard: nothing of them is logged, and while
// the application is in the background the grid is gone and what was typed is forgotten.
class CloudRecoveryKeySheet final : public QDialog {
 public:
  static constexpr const char* title = "Save your recovery words";
  static constexpr const char* copyTitle = "Copy words";
  static constexpr const char* hideTitle = "Hide the words";
  static constexpr const char* showTitle = "Show the words";
  static constexpr const char* copiedText = "Copied. The clipboard is cleared in a minute.";
  static constexpr const char* backgroundText =
      "The words are hidden while Kivo Notes is in the background.";
  static constexpr const char* saveTitle = "Save recovery words";
  static constexpr const char* skipTitle = "Skip for now";
  static constexpr const char* cancelFirstSetupTitle = "Cancel and keep sync off";
  static constexpr const char* cancelLaterTitle = "Cancel";
  static constexpr const char* passwordManagerHint = "x-kde-passwordManagerHint";
  // How long copied words stay on the clipboard.
  static constexpr int clipboardSeconds = 60;

  CloudRecoveryKeySheet(CloudSyncController& controller, QWidget* parent);
  ~CloudRecoveryKeySheet() override;

  // Escape and the window's close button: the controller cancels (at the first set-up sync
  // stays off) and closes the sheet.
  void reject() override;

  // The words shown in the grid, in order; empty while it is hidden.
  QStringList shownWords() const;
  // The check fields in the offer's order.
  const std::vector<QLineEdit*>& checkFields() const noexcept { return fields_; }

 protected:
  void hideEvent(QHideEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool controllerGone() const noexcept { return alive_.expired(); }
  void refresh();
  void rebuildWordBox();
  void rebuildCheckFields(const std::vector<int>& positions);
  void forgetTyped();
  void copyWords();
  void save();
  void skip();

  CloudSyncController& controller_;
  std::weak_ptr<void> alive_;
  // What the person typed for each asked position, exactly as typed.
  std::map<int, std::string> typed_;
  bool acknowledged_ = false;
  bool copied_ = false;
  // Hidden until asked, so the words are not on screen the moment the sheet opens.
  bool showsWords_ = false;
  bool active_ = true;

  QScrollArea* scroll_;
  QWidget* body_;
  QWidget* footer_;
  QLabel* purpose_;
  QWidget* wordBox_;
  QVBoxLayout* wordBoxLayout_;
  QWidget* wordBoxContent_ = nullptr;
  // What the word box shows now: the grid, the background line or the empty line.
  enum class Shown { nothing, grid, background, hidden } shown_ = Shown::nothing;
  std::string shownOffer_;
  QPushButton* copy_;
  QPushButton* toggle_;
  QLabel* copiedNote_;
  QFormLayout* checkRows_;
  std::vector<int> positions_;
  std::vector<QLineEdit*> fields_;
  QWidget* errorRow_;
  QLabel* error_;
  QWidget* skipSection_;
  QCheckBox* risk_;
  QLabel* riskLabel_;
  QPushButton* skip_;
  QPushButton* cancel_;
  QPushButton* save_;

  ObservationToken observation_;
  ObservationToken resign_;
  ObservationToken become_;
};

}  // namespace kivo

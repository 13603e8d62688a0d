#pragma once

#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <QPropertyAnimation>
#include <QWidget>
#include <string>

#include "importui/import_model.h"

class QLabel;
class QPushButton;

namespace kivo {

class ImportSheetView;

namespace importPresentationText {
inline constexpr const char* pulling = "Pulling from Bear…";
inline constexpr const char* cancelling = "Cancelling…";
inline constexpr const char* cancel = "Cancel";
inline constexpr const char* ok = "OK";
inline constexpr const char* showDetails = "Show Details…";
}  // namespace importPresentationText

// A small ring: a spinner while the total is unknown, else the share done.
class ProgressRing final : public QWidget {
 public:
  explicit ProgressRing(QWidget* parent = nullptr);
  void setProgress(std::int64_t done, std::int64_t total);
  bool isDeterminate() const noexcept { return total_ >= 1; }
  QSize sizeHint() const override { return {16, 16}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void timerEvent(QTimerEvent* event) override;

 private:
  std::int64_t done_ = 0;
  std::int64_t total_ = 0;
  int angle_ = 0;
  int timer_ = 0;
};

// The floating indicator of a pull from Bear that runs without a sheet.
class PullProgressHUD final : public QWidget {
 public:
  explicit PullProgressHUD(ImportModel& model, QWidget* parent = nullptr);
  ~PullProgressHUD() override;
  // "Pulling from Bear… 3 of 10", "Pulling from Bear…" before the total, "Cancelling…".
  static std::string label(std::int64_t done, std::int64_t total, bool cancelling);

  QLabel* caption() const noexcept { return caption_; }
  QPushButton* cancelButton() const noexcept { return cancel_; }
  ProgressRing* ring() const noexcept { return ring_; }
  void refresh();

 private:
  ImportModel& model_;
  QWidget* capsule_;
  ProgressRing* ring_;
  QLabel* caption_;
  QPushButton* cancel_;
  ImportModel::Token token_ = 0;
};

// The window-modal dialog around an import sheet. While a run goes on it cannot be dismissed:
// Escape and closing only ask the run to stop.
class ImportSheetDialog final : public QDialog {
 public:
  ImportSheetDialog(ImportModel& model, ImportSheetView* sheet, QWidget* parent);
  ImportSheetView* sheet() const noexcept { return sheet_; }
  void reject() override;

 private:
  ImportModel& model_;
  ImportSheetView* sheet_;
};

// What a main window shows of its import model: the sheet the model names, the floating
// indicator of a pull without a sheet, and the alert announcing a pull's result.
class ImportPresentation final {
 public:
  ImportPresentation(ImportModel& model, QWidget* window);
  // The sheet, the indicator and the alert read the model: they go with the presentation.
  ~ImportPresentation();
  ImportPresentation(const ImportPresentation&) = delete;
  ImportPresentation& operator=(const ImportPresentation&) = delete;

  ImportSheetDialog* sheet() const noexcept { return dialog_; }
  // Whether the model asks for the indicator now (it may still be fading out).
  bool isHUDShown() const noexcept { return hudWanted_; }
  PullProgressHUD* hud() const noexcept { return hud_; }
  QMessageBox* alert() const noexcept { return alert_; }

 private:
  void sync();
  void syncSheet();
  void syncHUD();
  void syncAlert();
  void placeHUD();
  void dropSheet();

  ImportModel& model_;
  QPointer<QWidget> window_;
  QPointer<ImportSheetDialog> dialog_;
  std::string dialogID_;
  QPointer<PullProgressHUD> hud_;
  QPointer<QPropertyAnimation> fade_;
  bool hudWanted_ = false;
  QPointer<QMessageBox> alert_;
  std::optional<ImportSummary> alertShown_;
  QPointer<QObject> resizeWatcher_;
  ImportModel::Token token_ = 0;
};

}  // namespace kivo

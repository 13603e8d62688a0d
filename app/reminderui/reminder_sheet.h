#pragma once

#include <QDialog>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>

#include "db/observation_token.h"
#include "reminderui/reminder_sheet_model.h"

class QButtonGroup;
class QDateTimeEdit;
class QLabel;
class QPushButton;

namespace kivo {

// The Remind Me sheet: the scope of a line reminder, the time and its shortcuts. The dialog
// binds the model; it keeps no rule of its own.
class ReminderSheet final : public QDialog {
  Q_OBJECT

 public:
  using Done = std::function<void(const std::optional<ReminderChoice>&)>;

  // Window-modal on `parent` when given, else centred on the screen.
  ReminderSheet(std::unique_ptr<ReminderSheetModel> model, Done onDone, QWidget* parent);
  ~ReminderSheet() override;

  ReminderSheetModel& model() noexcept { return *model_; }
  QPushButton* nineButton() const noexcept { return nine_; }
  QPushButton* remindButton() const noexcept { return remind_; }
  QLabel* preview() const noexcept { return preview_; }
  QDateTimeEdit* picker() const noexcept { return picker_; }
  // Draws the sheet again from the model; the 1 s timer calls it too.
  void refresh();

 protected:
  void reject() override;

 private:
  void finish(const std::optional<ReminderChoice>& choice);

  std::unique_ptr<ReminderSheetModel> model_;
  Done onDone_;
  bool finished_ = false;
  ObservationToken observation_;
  QTimer tick_;
  QButtonGroup* scope_ = nullptr;
  QLabel* preview_ = nullptr;
  QDateTimeEdit* picker_ = nullptr;
  QPushButton* nine_ = nullptr;
  QPushButton* remind_ = nullptr;
};

inline constexpr const char* notificationsOffMessage = "Notifications are off";
// The desktop has no per-application switch for notifications: they are off when no
// notification service runs.
inline constexpr const char* notificationsOffInformative =
    "The reminder is saved. No desktop notification service is running, so nothing can tell you "
    "when it is due; reminders show again once one runs.";

// After a reminder was saved without notifications: a sheet on `window`, or application-modal.
// Returns the alert (it deletes itself once closed).
QWidget* showNotificationsOffAlert(QWidget* window);

}  // namespace kivo

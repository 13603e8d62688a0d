#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QWidget>
#include <filesystem>
#include <memory>

#include "db/observation_token.h"
#include "settings/automation_settings_model.h"

namespace kivo {

class AppDatabase;

// The user's home folder and the `kivonotes` tool next to this program.
std::filesystem::path automationHome();
std::filesystem::path bundledToolPath();

// The Automation tab: the command-line tool, the assistant configuration and the token.
class AutomationSettingsPane final : public QWidget {
  Q_OBJECT
 public:
  AutomationSettingsPane(const AppDatabase& database, const std::filesystem::path& home,
                         const std::filesystem::path& binary = bundledToolPath(),
                         QWidget* parent = nullptr);

  AutomationSettingsModel& model() noexcept { return *model_; }
  // Asks "Make a new token?" and makes one when confirmed; tests answer the question.
  std::function<bool()> confirmRegenerate;
  QPushButton* button(const char* identifier) const;
  QLabel* label(const char* identifier) const;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void refresh();

  std::unique_ptr<AutomationSettingsModel> model_;
  QLabel* userStatus_;
  QPushButton* installButton_;
  QLabel* systemStatus_;
  QLabel* systemProblem_;
  QWidget* sudoRow_;
  QLabel* sudoCommand_;
  QLabel* token_;
  QPushButton* showHide_;
  QLabel* feedback_;
  ObservationToken observation_;
};

}  // namespace kivo

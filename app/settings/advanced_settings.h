#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "environment/app_environment.h"
#include "foundation/timestamp.h"
#include "quarantine/journal_recovery_coordinator.h"

namespace kivo {

// The Advanced tab's state: what launch recovery left open, the last daily copy, and the texts
// of its rows. A copy of the environment's state, refreshed on appearance and after each action.
// Main thread only; no widgets.
class AdvancedSettings {
 public:
  struct Button {
    std::string title;
    std::string accessibleName;
    std::function<void()> action;
  };
  struct Row {
    std::string label;
    std::vector<Button> buttons;
  };

  static constexpr std::string_view emptyText = "No edit journals are waiting for recovery.";

  AdvancedSettings(AppEnvironment& environment,
                   std::function<void(const std::filesystem::path&)> revealFile);

  void load();
  void reloadRecovery();
  // Asks for the Note Password so recovery can go on; set by the tab's view. Without it the
  // row's button stays disabled.
  std::function<void()> requestUnlock;

  bool isEmpty() const;
  // The section's rows in order (empty when isEmpty()).
  std::vector<Row> recoveryRows();

  const std::vector<std::filesystem::path>& journals() const noexcept { return journals_; }
  const std::optional<Timestamp>& lastBackup() const noexcept { return lastBackup_; }
  const std::optional<std::string>& recoveryNotice() const noexcept { return recoveryNotice_; }

  // The alerts: each shown while its selection is present.
  const std::optional<JournalRecoveryCoordinator::Single>& selectedSingle() const noexcept {
    return selectedSingle_;
  }
  const std::optional<JournalRecoveryCoordinator::Variants>& selectedVariantGroup() const noexcept {
    return selectedVariantGroup_;
  }
  const std::optional<AppEnvironment::VariantQuarantinePlan>& selectedVariantQuarantine()
      const noexcept {
    return selectedVariantQuarantine_;
  }
  void cancelAlerts();
  void confirmRemoveSingle();
  void confirmRemoveVariants();
  void confirmMoveAside();
  // The third alert's message for its plan.
  static std::string moveAsideMessage(const AppEnvironment::VariantQuarantinePlan& plan);

  // Whether the path names an executable regular file, tested exactly as stored.
  static bool isExecutableFile(const std::string& path);

 private:
  AppEnvironment& environment_;
  std::function<void(const std::filesystem::path&)> revealFile_;
  std::vector<std::filesystem::path> journals_;
  std::vector<std::string> abortedNoteIDs_;
  std::vector<std::string> pendingVariantNoteIDs_;
  std::vector<std::string> variantIDs_;
  std::vector<JournalRecoveryCoordinator::Single> singleJournals_;
  std::vector<std::string> quarantineIDs_;
  std::vector<std::string> markerNames_;
  std::optional<JournalRecoveryCoordinator::KeyState> keyState_;
  std::vector<std::string> variantRetryIDs_;
  std::optional<JournalRecoveryCoordinator::Single> selectedSingle_;
  std::optional<JournalRecoveryCoordinator::Variants> selectedVariantGroup_;
  std::optional<AppEnvironment::VariantQuarantinePlan> selectedVariantQuarantine_;
  std::optional<std::string> recoveryNotice_;
  std::optional<Timestamp> lastBackup_;
};

}  // namespace kivo

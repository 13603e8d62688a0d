#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloudsyncui/cloud_sync_controller.h"
#include "db/observation_token.h"

namespace kivo {

// What the iCloud tab shows and does: which of the three contents it holds, which sections
// stand in which order, what each control allows, the typed secrets and when they go, and one
// controller operation per control. It holds no sync logic: the rest is the controller's.
class CloudSyncSettingsModel {
 public:
  enum class Branch { localOnly, privateServer, full };
  enum class Section {
    switchRow,
    lostRace,
    notice,
    problem,
    recoveryWordsEntry,
    notePasswordEntry,
    uploadAgain,
    missingNotes,
    heldNotes,
    otherAccount,
    recoveryWords,
    syncActions,
    advanced,
  };

  explicit CloudSyncSettingsModel(CloudSyncController& controller);
  ~CloudSyncSettingsModel();
  CloudSyncSettingsModel(const CloudSyncSettingsModel&) = delete;
  CloudSyncSettingsModel& operator=(const CloudSyncSettingsModel&) = delete;

  // The view's redraw, after a change of the controller or of the pane's own state.
  void onChange(std::function<void()> observer) { observer_ = std::move(observer); }

  CloudSyncController& controller() const noexcept { return controller_; }
  // The controller ended before the pane: nothing of it is read or called any more.
  bool controllerGone() const noexcept { return alive_.expired(); }

  Branch branch() const;
  // The full pane's sections, top to bottom.
  std::vector<Section> sections() const;

  // ---- the switch row and the status block
  bool switchEnabled() const;
  std::string footer() const;
  std::string headlineTitle() const;
  const char* headlineSymbol() const;
  bool headlineNeedsAttention() const;
  bool showsStatusSentence() const;
  bool showsLastSync() const;

  // ---- view state
  const std::string& recoveryWords() const noexcept { return recoveryWords_; }
  const std::string& notePassword() const noexcept { return notePassword_; }
  void setRecoveryWords(std::string text);
  void setNotePassword(std::string text);
  bool confirmingDelete() const noexcept { return confirmingDelete_; }
  bool confirmingRemoveKey() const noexcept { return confirmingRemoveKey_; }
  bool showsAdvanced() const noexcept { return showsAdvanced_; }
  void setShowsAdvanced(bool open);

  // ---- what the controls allow
  bool unlockEnabled() const;
  bool continueEnabled() const;
  // "Upload again", "Upload them again", "Sync now" and the two destructive buttons.
  bool idle() const;
  bool recoveryWordsSaved() const;
  bool reminderNeedsAttention() const;
  bool recoveryButtonEnabled() const;
  // The remove-key dialog's message, which warns when no recovery words were saved.
  std::string removeKeyMessage() const;

  // ---- actions; none waits for the controller
  void setSwitch(bool on);
  void unlock();
  void continueWithNotePassword();
  void uploadAgain();
  void uploadMissingAgain();
  // For one held note, by its record name.
  void sendLocalVersion(const std::string& recordName);
  void keepAsSeparateNote(const std::string& recordName);
  void showOtherAccount();
  void offerRecoveryWords();
  void syncNow();
  void stopSyncing();
  void acknowledgeLostSetupRace();
  void askDelete();
  void askRemoveKey();
  // The dialog closed; `confirmed` when by its destructive button.
  void closeDeleteDialog(bool confirmed);
  void closeRemoveKeyDialog(bool confirmed);

  // ---- lifecycle: the application stopped being the active one, or the pane went away
  void clearSecrets();

  // Runs of non-whitespace characters, whitespace as Unicode has it.
  static std::size_t wordCount(const std::string& text);

 private:
  void changed();

  CloudSyncController& controller_;
  std::weak_ptr<void> alive_;
  std::string recoveryWords_;
  std::string notePassword_;
  bool confirmingDelete_ = false;
  bool confirmingRemoveKey_ = false;
  bool showsAdvanced_ = false;
  std::function<void()> observer_;
  ObservationToken token_;
};

}  // namespace kivo

#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/observation_token.h"
#include "foundation/clock.h"
#include "syncui/pairing_requests_refresh.h"
#include "syncui/sync_controller.h"

namespace kivo {

// What the Sync tab shows and does: which sections stand in which order, what each control
// allows, the secrets typed into it and when they go, and one controller operation per button.
// It holds no sync logic: everything else comes from the controller's fields.
class SyncSettingsModel {
 public:
  enum class Section {
    syncOff,
    // The sync server's address; the only section while none is set.
    server,
    status,
    resume,
    recoveryLibrary,
    reconcile,
    saveRecoveryKey,
    pairingRequests,
    sync,
    protectedChanges,
    recoveryAndAccount,
    thisDevice,
    connectedDevices,
    passkeys,
    reconnect,
    connectYourDevices,
    firstTimeSetup,
    pairingReceiver,
    recoveryKey,
  };
  enum class Dialog {
    none,
    signOut,
    rotation,
    revoke,
    removePasskey,
    recoveryCopy,
    originalLibrary
  };

  // `sync` is none when this launch has no controller (a library copy chosen at launch).
  SyncSettingsModel(SyncController* sync, Clock& clock, MainExecutor& main);
  ~SyncSettingsModel();
  SyncSettingsModel(const SyncSettingsModel&) = delete;
  SyncSettingsModel& operator=(const SyncSettingsModel&) = delete;

  // The view's redraw; `property` is the controller's field that changed, none for the pane's
  // own state.
  void onChange(std::function<void(std::optional<SyncController::Property>)> observer) {
    observer_ = std::move(observer);
  }

  SyncController* sync() const noexcept { return sync_; }
  // The controller ended before the pane: nothing of it is read or called any more.
  bool syncGone() const noexcept { return sync_ && syncAlive_.expired(); }
  bool showsSyncOff() const;
  std::vector<Section> sections() const;

  // ---- view state
  const std::string& setupCode() const noexcept { return setupCode_; }
  const std::string& words() const noexcept { return words_; }
  const std::string& notePassword() const noexcept { return notePassword_; }
  const std::string& newNotePassword() const noexcept { return newNotePassword_; }
  void setSetupCode(std::string text) {
    setupCode_ = std::move(text);
    changed();
  }
  void setWords(std::string text) {
    words_ = std::move(text);
    changed();
  }
  void setNotePassword(std::string text) {
    notePassword_ = std::move(text);
    changed();
  }
  void setNewNotePassword(std::string text) {
    newNotePassword_ = std::move(text);
    changed();
  }
  bool showingCreate() const noexcept { return showingCreate_; }
  bool showingRecovery() const noexcept { return showingRecovery_; }
  bool recoverySaved() const noexcept { return recoverySaved_; }
  bool showingRecoveryWords() const noexcept { return showingRecoveryWords_; }
  void toggleCreate();
  void toggleRecovery();
  void setRecoverySaved(bool saved);
  void setShowingRecoveryWords(bool open);
  bool showingPairing() const noexcept { return showingPairing_; }
  void setShowingPairing(bool shown);
  Dialog dialog() const noexcept { return dialog_; }
  const std::optional<SyncController::Device>& revokeTarget() const noexcept {
    return revokeTarget_;
  }
  // Buttons that open a dialog; dismissing one without its action calls nothing.
  void askSignOut() { present(Dialog::signOut); }
  void askRotation() { present(Dialog::rotation); }
  void askRevoke(const SyncController::Device& device);
  void askRemovePasskey(const SyncController::Passkey& passkey);
  const std::optional<SyncController::Passkey>& removePasskeyTarget() const noexcept {
    return removePasskeyTarget_;
  }
  // What removing the asked passkey leads to: more when this computer signed in with it, or
  // when it is the account's last.
  std::string removePasskeyMessage() const;
  // A passkey's name in the list: the device it was made on.
  static std::string passkeyName(const SyncController::Passkey& passkey);
  void askRecoveryCopy() { present(Dialog::recoveryCopy); }
  void askOriginalLibrary() { present(Dialog::originalLibrary); }
  void dismissDialog();
  // The settings window is the active one (the scene is active).
  bool windowActive() const noexcept { return windowActive_; }

  // ---- what the controls allow
  bool busy() const;
  bool createEnabled() const;
  bool unlockEnabled() const;
  bool continueEnabled() const;
  bool syncNowEnabled() const;
  bool replaceKeyEnabled() const;
  bool saveNameEnabled() const;
  bool resolveEnabled() const;
  // The one-time code for another computer's passkey while it can still be used: none once a
  // passkey made with a code has appeared since it was made.
  std::optional<std::string> passkeyCode() const;
  // The word grid's cells ("7. word") while the window is active; none otherwise.
  std::vector<std::string> wordCells() const;

  // ---- actions, each one controller operation that the view does not wait for
  void signIn();
  void createAccount();
  void unlock();
  void continueToSync();
  void setPaused(bool paused);
  void syncNow();
  void saveDeviceName();
  void addPasskeyForAnotherComputer();
  void setDeviceName(std::string name);
  void confirmDialog();
  void openRecoveryLibrary();
  void resolveProtectedChanges();

  // ---- lifecycle
  // The main form was shown; secrets show only while the application is active.
  void appeared(bool applicationActive, bool windowActive);
  // The settings window became or stopped being the active one.
  void setWindowActive(bool active);
  void applicationResignedActive();
  void applicationBecameActive();
  // The main form left the window.
  void removed();

  // Whether typed words form a complete key: exactly 24 pieces between runs of white space.
  static bool isCompleteKey(const std::string& words);
  // The shown words: split at the space character, empty pieces dropped.
  static std::vector<std::string> splitWords(const std::string& words);
  static bool isBlank(const std::string& text);

 private:
  // The sections beside the server's.
  std::vector<Section> sectionsWithServer() const;
  bool mayAct() const;
  void present(Dialog dialog);
  void changed(std::optional<SyncController::Property> property = std::nullopt);
  void restoreWords();
  void startRefreshing();
  // Follows the code's use: the passkeys it was made beside, and whether one came of it.
  void watchPasskeyCode(SyncController::Property property);

  SyncController* sync_;
  // Expires with the controller, which may end before the settings window does.
  std::weak_ptr<void> syncAlive_;
  // Both are fixed when the controller is made.
  bool syncOff_;
  Clock& clock_;
  MainExecutor& main_;
  std::string setupCode_;
  std::string words_;
  std::string notePassword_;
  std::string newNotePassword_;
  bool showingPairing_ = false;
  bool showingCreate_ = false;
  bool showingRecovery_ = false;
  bool recoverySaved_ = false;
  bool showingRecoveryWords_ = false;
  Dialog dialog_ = Dialog::none;
  std::optional<SyncController::Device> revokeTarget_;
  std::optional<SyncController::Passkey> removePasskeyTarget_;
  bool windowActive_ = false;
  bool shown_ = false;
  std::optional<std::string> codeShown_;
  std::vector<std::string> passkeysBeforeCode_;
  bool codeUsed_ = false;
  std::unique_ptr<PairingRequestsRefresh> refresh_;
  std::function<void(std::optional<SyncController::Property>)> observer_;
  ObservationToken syncToken_;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace kivo

#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "db/observation_token.h"
#include "environment/app_environment.h"
#include "foundation/clock.h"
#include "foundation/library_launch.h"
#include "foundation/serial_queue.h"
#include "foundation/sync_recovery_library.h"
#include "library/property_observers.h"
#include "recoverylibrary/recovery_libraries.h"
#include "sync/keyring_sync_store.h"
#include "sync/sync_run_summary.h"
#include "sync/sync_transfer_invitation.h"
#include "sync/sync_transport_records.h"
#include "syncui/sync_scheduler.h"
#include "syncui/sync_services.h"
#include "syncui/web_authentication.h"

namespace kivo {

// The backup before a library's first sync could not be written. Its sentence says why and
// what to do; `retrying` when a later pass may write it without the person's help (files or
// edits still being saved).
class FirstSyncBackupError : public Error {
 public:
  explicit FirstSyncBackupError(const std::exception_ptr& cause);
  bool retrying() const noexcept { return retrying_; }
  // The cause as it was thrown, for the log.
  const std::string& cause() const noexcept { return cause_; }

 private:
  FirstSyncBackupError(std::pair<std::string, bool> sentence, std::string cause)
      : Error(std::move(sentence.first)), retrying_(sentence.second), cause_(std::move(cause)) {}
  bool retrying_;
  std::string cause_;
};

// The application's side of sync with the sync service for the open library: what the Sync
// settings show, the service objects of the account, and the user's operations on them.
//
// Its fields belong to the main thread. An operation checks its guard and sets `busy` there,
// then runs its body on the controller's own thread, which reads and writes the fields only
// through the main thread; so the main thread stays free while the service and the engine
// work, and the engine's local writes reach the open editors through it.
class SyncController final : public AppSyncController, public SyncSchedulerHost {
 public:
  struct Device {
    std::string id;
    std::string name;
    Timestamp lastSeen;
    bool current = false;
    bool operator==(const Device&) const = default;
  };
  // One of the account's passkeys, its devices named as the device list names them.
  struct Passkey {
    std::string id;
    // The device whose sign-in made it; none when the service did not keep it.
    std::optional<std::string> madeOn;
    Timestamp createdAt;
    std::optional<Timestamp> lastUsed;
    // The device whose one-time code let another computer's browser make it.
    std::optional<std::string> codeDevice;
    // This computer signed in with it.
    bool current = false;
    bool operator==(const Passkey&) const = default;
  };

  enum class Property {
    busy,
    connected,
    needsRecovery,
    waitingForNotePassword,
    recoveryWords,
    pendingPairing,
    receivingInvitation,
    senderVerificationWords,
    senderAwaitingConfirmation,
    receivingVerificationWords,
    // The receiving task started or ended: `receiving()` changed.
    receiving,
    pendingDeviceRequests,
    pairingRequestError,
    ready,
    paused,
    status,
    lastSync,
    devices,
    needsSeparateLibrary,
    isRecoveryLibrary,
    recoveryNotice,
    errorMessage,
    deviceName,
    heldChanges,
    passkeyCode,
    passkeys,
  };

  // `hostName` is this computer's name as the user sees it ("this computer" when empty).
  SyncController(AppEnvironment& environment, SyncLaunchPolicy policy, bool available,
                 SyncServices services, std::string hostName);
  // Stops waiting for the main thread, closes the engine and the transport and waits for the
  // operation in progress.
  ~SyncController() override;
  SyncController(const SyncController&) = delete;
  SyncController& operator=(const SyncController&) = delete;

  // ---- observed state (main thread)
  ObservationToken observe(std::function<void(Property)> observer) {
    return observers_.observe(std::move(observer));
  }
  bool busy() const noexcept override { return busy_; }
  bool connected() const noexcept { return connected_; }
  bool needsRecovery() const noexcept { return needsRecovery_; }
  bool waitingForNotePassword() const noexcept { return waitingForNotePassword_; }
  // The note password is waited for before a protected library's first sync, not for changes.
  bool notePasswordBeforeFirstSync() const noexcept { return notePasswordBeforeFirstSync_; }
  // This computer's notes password came by sync and was never typed here.
  bool notePasswordArrivedBySync() const noexcept { return notePasswordArrivedBySync_; }
  const std::optional<std::string>& recoveryWords() const noexcept { return recoveryWords_; }
  const std::optional<PendingSyncTransfer>& pendingPairing() const noexcept {
    return pendingPairing_;
  }
  const std::optional<SyncTransferInvitation>& receivingInvitation() const noexcept {
    return receivingInvitation_;
  }
  const std::optional<std::string>& senderVerificationWords() const noexcept {
    return senderVerificationWords_;
  }
  bool senderAwaitingConfirmation() const noexcept { return senderAwaitingConfirmation_; }
  // The key was sent and the new device has ended the transfer since: it took the key, or the
  // pairing was cancelled there. Heard as senderAwaitingConfirmation.
  bool senderFinished() const noexcept { return senderFinished_; }
  const std::optional<std::string>& receivingVerificationWords() const noexcept {
    return receivingVerificationWords_;
  }
  const std::vector<SyncPendingTransferRequest>& pendingDeviceRequests() const noexcept {
    return pendingDeviceRequests_;
  }
  const std::optional<std::string>& pairingRequestError() const noexcept {
    return pairingRequestError_;
  }
  bool ready() const noexcept { return ready_; }
  bool paused() const noexcept override { return paused_; }
  const std::string& status() const noexcept { return status_; }
  const std::optional<Timestamp>& lastSync() const noexcept { return lastSync_; }
  const std::vector<Device>& devices() const noexcept { return devices_; }
  // The account's passkeys as last fetched, with the devices.
  const std::vector<Passkey>& passkeys() const noexcept { return passkeys_; }
  bool needsSeparateLibrary() const noexcept { return needsSeparateLibrary_; }
  bool isRecoveryLibrary() const noexcept { return isRecoveryLibrary_; }
  const std::optional<std::string>& recoveryNotice() const noexcept { return recoveryNotice_; }
  // The one-time code "Add a Passkey for Another Computer" made, until it ends.
  const std::optional<std::string>& passkeyCode() const noexcept { return passkeyCode_; }
  const std::optional<std::string>& errorMessage() const noexcept { return errorMessage_; }
  const std::string& deviceName() const noexcept { return deviceName_; }
  // One line for each pulled change the last pass held, saying what it is of and why it waits.
  const std::vector<std::string>& heldChanges() const noexcept { return heldChanges_; }
  // A held change and what the person can do about it.
  struct HeldItem {
    enum class Way {
      sendLocal,  // "Send This Computer's Version": this computer has a version of its own
      setAside,   // this computer has none, or its own item takes the held one's place
    };
    SyncEntityType entityType = SyncEntityType::note;
    std::string entityId;
    std::string name;           // as the tab names it
    bool keepSeparate = false;  // an unlocked note: "Keep as a Separate Note" too
    Way way = Way::sendLocal;
    bool operator==(const HeldItem&) const = default;
  };
  // Announced with heldChanges.
  const std::vector<HeldItem>& heldItems() const noexcept { return heldItems_; }
  // "Send This Computer's Version": this computer's version goes over the held one, then a pass.
  void sendLocalVersion(SyncEntityType type, const std::string& entityId,
                        std::function<void()> done = {});
  // "Keep as a Separate Note": this computer's text becomes a new note, the held version is set
  // aside here, then a pass.
  void keepAsSeparateNote(const std::string& noteId, std::function<void()> done = {});
  // The held version of the entity is discarded: this computer keeps what it has, then a pass.
  void setAsideHeldVersion(SyncEntityType type, const std::string& entityId,
                           std::function<void()> done = {});
  // The settings' "Device name" field edits it; nothing is sent until a rename or a fetch.
  void setDeviceName(std::string name);
  // The settings pane and the activation observers say whether secrets may be shown.
  void setSecretsVisible(bool visible) noexcept { secretsVisible_ = visible; }
  bool secretsVisible() const noexcept { return secretsVisible_; }
  bool automaticRunning() const noexcept { return automaticRunning_; }
  bool stopping() const noexcept { return stopping_; }
  SyncScheduler* scheduler() const noexcept { return scheduler_.get(); }
  // Expires when the controller ends; what it hands to work that may outlive it.
  std::weak_ptr<void> lifetime() const { return alive_; }

  SyncLaunchPolicy policy() const noexcept { return policy_; }
  bool available() const noexcept { return available_; }
  const std::string& nameSpace() const noexcept { return namespace_; }
  bool hasEngine() const noexcept { return engine_ != nullptr; }
  bool hasTransport() const noexcept { return transport_ != nullptr; }

  // ---- AppSyncController
  bool isSetUp() const noexcept override { return ready_; }
  // Keeps anything new from starting, cancels the engine's pass and polls every 10 ms until
  // no operation runs, at most `timeout`. The depth stays raised until the matching resume.
  void quiesce(std::chrono::seconds timeout, std::function<void(bool quiet)> done) override;
  // Ends one quiesce; the last one sets the scheduler going again.
  void resume() override;
  void start() override { updateSecretsVisibility(true); }
  void stopScheduling() override {
    if (scheduler_) scheduler_->stop();
  }
  // Stops the scheduler, closes the engine, the blob transfer and then the transport, and
  // calls `done` once no operation holds the controller. Deletes nothing.
  void close(std::function<void()> done = {}) override;

  // Shows the pairing secrets only while the application is active, and makes and starts the
  // scheduler unless sync is closing.
  void updateSecretsVisibility(bool active);
  // The user's pause, kept across launches; resuming syncs at once.
  void setPaused(bool paused, std::function<void()> done = {});
  // Removes this device's sign-in and account keys from the keyring, keeping its identity and
  // the library as they are.
  void signOut(std::function<void()> done = {});

  // ---- SyncSchedulerHost
  void runAutomatically(std::function<void(AutomaticSyncOutcome)> done) override;
  void cancelAutomaticPass() override;
  void pendingWorkFailed(const std::exception_ptr& error) override;
  void localChangesWaiting(std::int64_t count) override;
  void probeService(std::function<void(bool answered)> done) override;
  void hideSecrets() override;
  void showSecrets() override;

  // ---- the user's operations (main thread). Each returns at once; `done` runs on the main
  // thread when it has finished, or at once when its guard refused it.
  void syncNow(std::function<void()> done = {});
  void resolveProtectedChanges(const std::string& notePassword, const std::string& newNotePassword,
                               std::function<void()> done = {});
  // Connects the stored account, settles its keys and runs a pass: what a library with stored
  // credentials does at launch.
  void connectAndSync(std::function<void()> done = {});
  // Brings a paused account back: a pass when ready, else connecting the stored account first.
  void reconnectAndSync(std::function<void()> done = {});

  // ---- signing in, recovery, the recovery key and devices (main thread, as the operations
  // above; the bodies run on the controller's thread)
  // "Sign In with a Passkey" (createAccount false: the code is ignored) and "Create Passkey
  // and Account" (true, with the setup code exactly as typed).
  void signIn(bool createAccount, const std::string& setupCode, std::function<void()> done = {});
  void performSignIn(bool createAccount, const std::string& setupCode);
  // A sign-in link that reached the application; false when no sign-in waits for its flow.
  bool receiveSignInCallback(const std::string& url);
  // A sign-in waits for the browser's link; "Cancel" ends it.
  bool signingIn() const noexcept { return signingIn_; }
  void cancelSignIn();
  // The sign-in page to open by hand while a sign-in waits and no browser opened it.
  const std::optional<std::string>& signInPageToOpen() const noexcept { return signInPage_; }
  // A sign-in has waited a minute for the browser's link without it.
  bool signInLinkLate() const noexcept { return signInLinkLate_; }
  static constexpr std::chrono::seconds kSignInLinkLate{60};
  // The browser sign-in, made on the first sign-in and kept; none before.
  WebAuthentication* web() const noexcept { return web_.get(); }
  bool hasEnrollment() const noexcept { return enrollment_ != nullptr; }
  // "Recover My Account": words that do not parse only set errorMessage, before any request.
  void recover(const std::string& words, std::function<void()> done = {});
  void performRecovery(const std::string& words);
  // "Create New Recovery Key" and "Continue to Sync".
  void replaceRecoveryKey(std::function<void()> done = {});
  void continueToSync(std::function<void()> done = {});
  void proposeRecoveryKeyRotation();
  void confirmRecoveryKey();
  // The device list, this device's name as the "Device name" field holds it, and removing
  // another device's access.
  void refreshDevices(std::function<void()> done = {});
  void performRefreshDevices();
  void saveDeviceName(std::function<void()> done = {});
  void performSaveDeviceName();
  void removeDevice(const std::string& id, std::function<void()> done = {});
  void performRemoveDevice(const std::string& id);
  // Removes one of the account's passkeys, which signs in no more: this computer stays
  // connected even when it signed in with it.
  void removePasskey(const std::string& id, std::function<void()> done = {});
  void performRemovePasskey(const std::string& id);
  // "Add a Passkey for Another Computer": Linux passkeys stay in the browser that made them, so
  // a signed-in computer with the account's keys makes a one-time code by which the other
  // computer's sign-in page has its browser make its own passkey; it then joins by pairing.
  void addPasskeyForAnotherComputer(std::function<void()> done = {});

  // ---- pairing a new device (main thread, as the operations above)
  // The new device: asks a connected device for the key when none is asked for yet.
  void receiveSyncKeyIfIdle(std::function<void()> done = {});
  // Opens a transfer on the service and starts the receiving task; returns once it runs.
  void performReceiveSyncKey();
  // Whether the receiving task runs.
  bool receiving() const noexcept { return receivingTask_ != nullptr; }
  // "Cancel Pairing": ends the receiving task, forgets a received key and tells the service.
  void cancelPairing(std::function<void()> done = {});
  // "Request Approval Again": cancels, then asks anew.
  void requestApprovalAgain(std::function<void()> done = {});
  // "Unlock Sync on This Device": keeps the received key and syncs.
  void confirmPairing(std::function<void()> done = {});
  void performConfirmPairing();
  // The connected device: the new devices asking for the key, refreshed without the runner.
  void refreshPairingRequests(std::function<void()> done = {});
  // Whether a refresh of the requests is out; another is refused until its answer is in.
  bool refreshingPairingRequests() const noexcept { return pairingRefreshRunning_; }
  // "Compare With This Device" for a listed request.
  void compareRequest(const SyncPendingTransferRequest& request, std::function<void()> done = {});
  void performCompareRequest(const SyncPendingTransferRequest& request);
  // Forgets the listed requests of that transfer, on the main thread.
  void dropRequest(const std::string& transferId);
  // "Send Sync Key" with a pasted pairing code.
  void sendSyncKey(const std::string& pairingCode, std::function<void()> done = {});
  void performSendSyncKey(const std::string& pairingCode);
  // "Approve and Send Sync Key", once the words were compared.
  void approveSending(std::function<void()> done = {});
  void performApproveSending();
  // "Retry Comparison" and "Retry Sending Key": the failed step again, with the same package.
  void retrySending(std::function<void()> done = {});
  void performRetrySending();
  // "Cancel Comparison" and "Done Comparing": forgets what was sent; the service is not told.
  void endSending();
  // The transfer this device sends, while it does.
  struct SendingTransfer {
    std::string code;
    AccountKeys::Transfer package;
    std::string words;
  };
  const std::optional<SendingTransfer>& sendingTransfer() const noexcept {
    return sendingTransfer_;
  }
  // The service address pairing codes name, and the controller's clock.
  const std::string& serviceURL() const noexcept { return services_.serviceURL; }
  Timestamp now() const { return environment_.clock().now(); }
  // The sync server the person chose, saved for the next launch too. Refused (false, nothing
  // changed) while this library is signed in or an operation runs: its account lives on the
  // server it has.
  bool changeServer(const std::string& serviceURL, const std::string& objectStorageHostSuffix,
                    const std::optional<std::string>& trustedCertificatePEM);
  // The certificate trusted besides the system's for this server, as chosen; none if none.
  std::optional<std::string> trustedCertificate() const;
  // What a check of a server goes through, trusting `certificate` besides the system's.
  HttpsClientOptions serverCheckSession(const std::optional<std::string>& certificate) const;

  // A body of an operation; runs on the controller's thread.
  using Operation = std::function<void()>;
  // The runner of every user operation: refuses silently while the library's sync is off,
  // closing, busy, receiving a key or quiesced; otherwise sets `busy`, clears `errorMessage`,
  // runs `operation` and turns its failure into `status` and `errorMessage`.
  void runAction(Operation operation, std::function<void()> done = {});

  // ---- steps of the operations (controller's thread; also callable on the main thread)
  std::shared_ptr<KeyringSyncStore> requireCredentialStore();
  void connect();
  void refreshAccountState();
  void runSync(const std::optional<std::string>& notePassword = std::nullopt,
               const std::optional<std::string>& newNotePassword = std::nullopt);
  void fetchDevices();
  void closeEngine();

  // The account's notes password held because it did not pass its check against the notes
  // locked here: typing it is its way out, never this computer's own sent over it.
  static bool failedItsCheck(const SyncHeldEntity& entity) noexcept {
    return entity.entityType == SyncEntityType::keyBundle &&
           entity.reason == SyncHeldEntity::Reason::unreadable;
  }
  // Held until a notes password is typed under Protected Note Changes: the account's that failed
  // its check, or the one a pulled locked version was sealed under.
  static bool waitsForNotesPassword(const SyncHeldEntity& entity) noexcept {
    return failedItsCheck(entity) || entity.reason == SyncHeldEntity::Reason::otherNotesPassword;
  }
  // The held changes with their ways out, each named as the tab names it.
  static std::vector<HeldItem> heldItemsOf(const AppDatabase& database,
                                           const std::vector<SyncHeldEntity>& held);
  // The lines of heldChanges for what a run held, with the notes named as this library has them.
  // The items this computer's version was sent over follow, each said so, then the locks and
  // unlocks here that wait.
  // Last, the pulled changes that wait for the notes password, each alone.
  static std::vector<std::string> heldTexts(
      const AppDatabase& database, const std::vector<SyncHeldEntity>& held,
      const std::vector<SyncHeldEntity>& sentOver = {},
      const std::vector<SyncUnfinishedTransition>& unfinished = {},
      const std::vector<SyncHeldEntity>& waitingForPassword = {});
  // The pulled changes the inbox keeps for the notes password, one per entity, in inbox order.
  static std::vector<SyncHeldEntity> waitingForNotePasswordOf(const AppDatabase& database);
  static std::string summaryText(std::int64_t waitingForUnlock, std::int64_t pendingUploads,
                                 std::int64_t pendingDownloads, std::int64_t unavailableAttachments,
                                 std::int64_t deferredConflicts);
  // The texts a failure leaves in `status` and `errorMessage` (none: left as it was).
  struct FailureTexts {
    std::string status;
    std::optional<std::string> errorMessage;
    bool operator==(const FailureTexts&) const = default;
  };
  static FailureTexts failureTexts(const std::exception_ptr& error);
  // The sentence a person reads for a failure of pairing, where no recovery key is in play.
  static std::string pairingFailureText(const std::exception_ptr& error);
  // What an automatic run's failure leaves in `status` and tells the scheduler.
  struct AutomaticFailure {
    std::optional<std::string> status;  // none: left as it was
    AutomaticSyncOutcome outcome;
    bool signInLost = false;
    // The service refused this device as removed from the account.
    bool removed = false;
    // What the person can do, for a failure that waiting alone does not mend.
    std::optional<std::string> errorMessage = std::nullopt;
    // The service serves only newer builds than this one.
    bool outdated = false;
  };
  static AutomaticFailure automaticFailure(const std::exception_ptr& error);
  // A file system or database error that says the disk (or the user's quota) is full.
  static bool diskFull(const std::exception_ptr& error) noexcept;
  // The error's type and sentence, as the log names a failure's cause.
  static std::string describeForLog(const std::exception_ptr& error);

  // ---- recovery libraries (main thread), each after the settings asked the user
  // The copy made for this library, read from its origin's prepared selection when the
  // controller is made and kept after a creation.
  const std::optional<PreparedRecoveryLibrary>& preparedRecoveryLibrary() const noexcept {
    return preparedRecoveryLibrary_;
  }
  // Pauses sync, which stays paused whatever follows, then runs the creation as a user
  // operation.
  void createRecoveryLibrary(std::function<void()> done = {});
  // The creation's body (controller's thread): a verified backup of the open library with its
  // editors committed, then the verified copy beside it.
  void performCreateRecoveryLibrary();
  // Pauses sync, selects the prepared copy and starts the application again on it; a failure
  // is left in `errorMessage`.
  void openRecoveryLibrary(std::function<void()> done = {});
  // Pauses sync, clears the origin's selection and starts the application again on the origin;
  // a failure is left in `errorMessage`.
  void returnToOriginalLibrary(std::function<void()> done = {});
  // Runs `check` as a user operation, then relaunches on the library it answers; a failure of
  // either is left in `errorMessage`.
  void checkThenRelaunch(std::function<AppPaths()> check, std::function<void()> done);
  // Starts a new instance of the application on `library`, then quits this one; throws when it
  // cannot start one (Cancelled when nothing is there to start it).
  void relaunch(const AppPaths& library);
  // None for the default library (and its legacy twin), else "--data-dir" and the folder.
  static std::vector<std::string> relaunchArguments(const AppPaths& library);
  // Starts this application with `arguments`, throwing when it cannot; the shell's starts a
  // detached process, tests record the call.
  std::function<void(const std::vector<std::string>& arguments)> launchApplication;
  // The normal quit path, once the new instance started.
  std::function<void()> quitApplication;
  // How a recovery copy is made and verified; tests change the copy after its restore.
  RecoveryLibraries::CreateOptions recoveryCopyOptions = RecoveryLibraries::defaultCreateOptions();

 private:
  static std::optional<PreparedRecoveryLibrary> readPreparedRecoveryLibrary(
      const AppPaths& library);
  std::optional<PreparedRecoveryLibrary> preparedRecoveryLibrary_;

 private:
  template <class F>
  auto onMain(F task);
  void reportFailure(const std::exception_ptr& error);
  void setStatus(std::string text);
  void setNotice(std::optional<std::string> notice);
  // Part of refreshAccountState: the service holds a key bundle. False when the run ended in
  // its own outcome.
  bool reconcileEnvelope(KeyringSyncStore& store, SyncKeyBundle& bundle,
                         std::optional<StoredSyncAccount>& account);
  void settleAccount(KeyringSyncStore& store, const std::optional<SyncKeyBundle>& bundle,
                     const std::optional<StoredSyncAccount>& account);
  SyncRunSummary runEngine(const std::optional<std::string>& notePassword,
                           const std::optional<std::string>& newNotePassword);
  bool libraryHasSyncRows();
  // The dated backup before the first sync, made once for a library that is signed in: a pass
  // that fails after it keeps it, and the next pass goes on from there.
  void backUpBeforeFirstSync();
  // Whether the first sync's backup is still owed: a pass began it beside the engine's run and
  // did not see it written.
  bool firstSyncBackupOwed();
  void setFirstSyncBackupOwed(bool owed);
  class FirstSyncBackupRun;
  // Hands the notes key derived from `password` to the note vault; its error is thrown.
  void unlockVault(const std::string& password);

  // A new enrollment of this device, kept in `enrollment_` until it is closed.
  std::shared_ptr<SyncEnrollment> makeEnrollment(const SyncDeviceIdentity& identity,
                                                 std::shared_ptr<KeyringSyncStore> store);
  // The callback link of `flow` from the browser; waits until it comes, the flow ends, or the
  // sign-in is cancelled.
  std::string authenticateInBrowser(const SyncAuthFlow& flow);
  // Cancels a sign-in that waits for the browser and closes its enrollment.
  void endSignIn();
  // After a sign-in or a device-list refresh: a device without the account keys asks for them.
  void askForKeyIfNeeded(std::function<void()> done);

  // The receiving task: what it captured, how it is stopped and its pause between rounds.
  struct ReceivingTask;
  // One round of the task, on the controller's thread; the next is armed 3 s after it.
  void pollForSyncKey(std::shared_ptr<ReceivingTask> task);
  // Cancels the task; it ends at once while it pauses, else when its round sees the stop.
  void stopReceiving();
  void endReceiving(const std::shared_ptr<ReceivingTask>& task);

  // Runs `step` on the closing thread, then `then` on the main thread while the controller lives.
  void offMain(std::function<void()> step, std::function<void()> then);
  // Calls `done` on the main thread once `quiet` holds, polling every 10 ms.
  void pollUntil(std::function<bool()> quiet, std::optional<Timestamp> deadline,
                 std::function<void(bool)> done);
  void closeServices(std::function<void()> done);

  template <class T, class U>
  void assign(T& field, U&& value, Property property) {
    observers_.assign(field, std::forward<U>(value), property);
  }

  AppEnvironment& environment_;
  MainExecutor& main_;
  PropertyObservers<Property> observers_;

  bool busy_ = false;
  std::optional<std::string> signInPage_;
  bool signingIn_ = false;
  bool signInLinkLate_ = false;
  bool connected_ = false;
  bool needsRecovery_ = false;
  bool waitingForNotePassword_ = false;
  // The last pass stopped before the engine ran for want of the notes password (a recovered
  // edit or a protected library's first sync), not for changes that wait for it alone.
  bool passStoppedForNotePassword_ = false;
  bool notePasswordBeforeFirstSync_ = false;
  bool notePasswordArrivedBySync_ = false;
  std::optional<std::string> recoveryWords_;
  std::optional<PendingSyncTransfer> pendingPairing_;
  std::optional<SyncTransferInvitation> receivingInvitation_;
  std::optional<std::string> senderVerificationWords_;
  bool senderAwaitingConfirmation_ = false;
  bool senderFinished_ = false;
  std::optional<std::string> receivingVerificationWords_;
  std::vector<SyncPendingTransferRequest> pendingDeviceRequests_;
  std::optional<std::string> pairingRequestError_;
  bool ready_ = false;
  // The service said this device was removed from the account: automatic runs stop asking it
  // until a sign-in or a sign-out.
  bool removed_ = false;
  // The service serves only newer builds than this one: automatic runs stop asking it until the
  // person syncs by hand (an updated build starts without it).
  bool outdated_ = false;
  bool paused_ = false;
  std::string status_ = "Sync is not connected";
  std::optional<Timestamp> lastSync_;
  std::vector<Device> devices_;
  std::vector<Passkey> passkeys_;
  bool needsSeparateLibrary_ = false;
  // The last pass held the account's notes password that the locked notes here cannot take.
  bool differentVaultsHeld_ = false;
  bool isRecoveryLibrary_ = false;
  bool secretsVisible_ = false;
  std::optional<std::string> recoveryNotice_;
  std::optional<std::string> passkeyCode_;
  Timer passkeyCodeExpiry_;
  std::optional<std::string> errorMessage_;
  std::string deviceName_;
  std::vector<std::string> heldChanges_;
  std::vector<HeldItem> heldItems_;

  SyncLaunchPolicy policy_;
  bool available_;
  SyncServices services_;
  std::string namespace_;
  std::shared_ptr<KeyringSyncStore> credentialStore_;
  std::shared_ptr<HTTPSyncTransport> transport_;
  std::shared_ptr<SyncBlobTransfer> blobs_;
  std::shared_ptr<SyncEngine> engine_;
  std::unique_ptr<SyncScheduler> scheduler_;
  std::shared_ptr<SyncEnrollment> enrollment_;
  std::unique_ptr<WebAuthentication> web_;
  Timer signInExpiry_;
  Timer signInLinkLateTimer_;
  bool stopping_ = false;
  bool automaticRunning_ = false;
  // Stops the first sync's backup while one is written (main thread): closing and quiescing
  // do not wait for a large library's backup to end.
  std::shared_ptr<std::stop_source> backupStop_;
  // Where no user defaults keep it (main thread).
  bool firstSyncBackupOwed_ = false;
  std::shared_ptr<ReceivingTask> receivingTask_;
  std::optional<AccountKeys::TransferChallenge> receivingChallenge_;
  std::optional<std::string> receivingWords_;
  std::optional<SendingTransfer> sendingTransfer_;
  // The package of a request whose challenge the service has not taken yet: comparing the same
  // request again posts the same challenge, so that both screens keep one set of words.
  std::optional<SendingTransfer> preparingTransfer_;
  bool pairingRefreshRunning_ = false;
  bool shouldContinueSoon_ = false;
  // The last pass sent changes that wait still while nothing moved: the next automatic run
  // backs off instead of coming at once.
  bool movedNothing_ = false;

  // Expires when the controller ends: the controller's thread stops waiting for the main one.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
  const std::weak_ptr<void> alive_ = life_;
  std::map<int, Timer> polls_;
  int nextPoll_ = 0;
  // The refreshes of the connection requests, which run beside the operations.
  std::unique_ptr<SerialQueue> requests_ = std::make_unique<SerialQueue>();
  // Cancels and closes the engine and the transport, which wait for their own work, while the
  // main thread stays free for what that work asks of it.
  std::unique_ptr<SerialQueue> closer_ = std::make_unique<SerialQueue>();
  // Last member: ends (and waits for its operation) before the fields go.
  std::unique_ptr<SerialQueue> thread_ = std::make_unique<SerialQueue>();
};

}  // namespace kivo

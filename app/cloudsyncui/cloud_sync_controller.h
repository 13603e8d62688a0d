#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "clouddb/cloud_sync_state.h"
#include "clouddb/cloud_sync_store.h"
#include "cloudkeys/cloud_recovery.h"
#include "cloudsync/cloud_sync_coordinator.h"
#include "cloudsyncui/app_cloud_sync_library.h"
#include "cloudsyncui/cloud_sync_scheduler.h"
#include "cloudsyncui/cloud_sync_services.h"
#include "db/observation_token.h"
#include "environment/app_environment.h"
#include "foundation/error.h"
#include "foundation/serial_queue.h"
#include "library/property_observers.h"

namespace kivo {

// An error whose sentence for the person is already written.
class CloudSyncStringError : public Error {
 public:
  explicit CloudSyncStringError(std::string text) : Error(text), text_(std::move(text)) {}
  const std::string& text() const noexcept { return text_; }

 private:
  std::string text_;
};

// Why the recovery-words sheet is shown.
enum class CloudRecoverySheetPurpose { firstSetup, later };

// The note password, held in memory only while the recovery-words sheet is open.
class HeldSecret {
 public:
  explicit HeldSecret(const std::string& text) : bytes_(text.begin(), text.end()) {}
  ~HeldSecret() { wipe(); }
  HeldSecret(const HeldSecret&) = delete;
  HeldSecret& operator=(const HeldSecret&) = delete;
  // Zeroes every byte, then forgets them.
  void wipe() noexcept;
  std::string reveal() const { return {bytes_.begin(), bytes_.end()}; }
  bool empty() const noexcept { return bytes_.empty(); }

 private:
  std::vector<char> bytes_;
};

// The application's side of iCloud sync for the open library: what the iCloud settings show,
// the coordinator built on first need, its scheduler while sync is on, and the person's actions.
//
// A main-thread model: its fields are read and written on the main thread and observers hear
// each real change. Coordinator calls run on the controller's own threads and come back through
// the main executor; actions wait on one, stopping sync (turning off, closing) on the other, so
// that a stop can run while an action waits.
class CloudSyncController final : public AppCloudSyncController {
 public:
  enum class Property {
    state,
    isOn,
    isWorking,
    progress,
    lastSync,
    recoveryState,
    boundToPrivateServer,
    isBoundToICloud,
    lostSetupRace,
    recoveryNudge,
    notice,
    problem,
    recoveryOffer,
    recoveryPurpose,
    recoverySheetError,
    showsAccountChangedSheet,
    needsNotePasswordInput,
    heldNotes,
  };

  static constexpr const char* savingBackupProgress = "Saving a backup first";
  static constexpr const char* wrongWordsText =
      "One of the words is not right. Check your copy and try again.";
  // The key's other copy is this computer's keyring, so the risk names it.
  static constexpr const char* skipRiskText =
      "If I lose all my devices and this computer's keyring, my notes in the shared folder cannot be "
      "recovered";
  static constexpr const char* newWordsSavedText =
      "Your new recovery words are saved. The old ones are no longer the ones to keep.";
  // A held note's choice that could not be made.
  static constexpr const char* heldNoteLockedText =
      "This note is locked. Unlock your notes, then choose again.";
  static constexpr const char* heldNoteNotHereText =
      "This computer's version of this note cannot be sent over the shared folder's copy. Keep "
      "it as a separate note instead.";
  static constexpr const char* wordsReplacedElsewhereText =
      "Another device changed the recovery words first. Use the newest words from that device.";

  // `events` are the desktop's for the scheduler (activation, wake); `available` whether this
  // launch offers iCloud sync at all.
  CloudSyncController(AppEnvironment& environment, CloudSyncServices services, bool available,
                      CloudSyncScheduler::Timing timing, CloudSyncScheduler::Events events);
  // Stops the scheduler and the listener, stops sync as `close` does and waits for it.
  ~CloudSyncController() override;
  CloudSyncController(const CloudSyncController&) = delete;
  CloudSyncController& operator=(const CloudSyncController&) = delete;

  // ---- observed state (main thread)
  ObservationToken observe(std::function<void(Property)> observer) {
    return observers_.observe(std::move(observer));
  }
  const CloudSyncState& state() const noexcept { return state_; }
  bool isOn() const override { return isOn_; }
  bool isClosed() const override { return closed_; }
  bool isWorking() const noexcept { return isWorking_; }
  const std::optional<std::string>& progress() const noexcept { return progress_; }
  const std::optional<Timestamp>& lastSync() const noexcept { return lastSync_; }
  CloudRecoveryState recoveryState() const noexcept { return recoveryState_; }
  bool boundToPrivateServer() const noexcept { return boundToPrivateServer_; }
  bool isBoundToICloud() const noexcept { return isBoundToICloud_; }
  bool lostSetupRace() const noexcept { return lostSetupRace_; }
  bool recoveryNudge() const noexcept { return recoveryNudge_; }
  const std::optional<std::string>& notice() const noexcept { return notice_; }
  const std::optional<std::string>& problem() const noexcept { return problem_; }
  const std::optional<RecoveryKeyOffer>& recoveryOffer() const noexcept { return recoveryOffer_; }
  const std::optional<CloudRecoverySheetPurpose>& recoveryPurpose() const noexcept {
    return recoveryPurpose_;
  }
  const std::optional<std::string>& recoverySheetError() const noexcept {
    return recoverySheetError_;
  }
  bool showsAccountChangedSheet() const noexcept { return showsAccountChangedSheet_; }
  bool needsNotePasswordInput() const noexcept { return needsNotePasswordInput_; }
  // The notes whose record in the shared folder could not be used, held here; read again after
  // every state.
  const std::vector<CloudHeldNote>& heldNotes() const noexcept { return heldNotes_; }
  // The locks and unlocks here that stay unfinished from one cycle to the next, told as the Sync
  // tab tells them; read with every state.
  const std::vector<std::string>& unfinishedTransitionLines() const noexcept {
    return unfinishedTransitionLines_;
  }
  bool isLocalOnly() const noexcept { return isLocalOnly_; }
  bool isAvailable() const noexcept { return isAvailable_; }
  bool holdsNotePassword() const noexcept { return heldNotePassword_ != nullptr; }
  bool hasCoordinator() const noexcept { return engine_ != nullptr; }
  // Expires when the controller ends, for views that may outlive it.
  std::weak_ptr<void> lifetime() const noexcept { return alive_; }
  CloudSyncScheduler* scheduler() const noexcept { return scheduler_.get(); }
  std::int64_t servicesTouched() const noexcept { return servicesTouched_; }
  RemoteNotificationHandler remoteNotificationHandler() const override {
    return remoteNotificationHandler_;
  }
  // What the controller's sheets use of the application: its clock, its main thread and its
  // activation (none where nothing reports it).
  AppEnvironment& environment() const noexcept { return environment_; }
  ApplicationActivation* activation() const noexcept { return events_.activation; }

  // The name of the status icon in the system symbol set: work in progress, else the state.
  static const char* statusSymbol(const CloudSyncState& state, bool isWorking) noexcept;
  // The sentence a person reads for the error an action ended with.
  static std::string errorText(const std::exception_ptr& error);
  // The error's type without its namespace, as the failure log names it.
  static std::string typeName(const std::exception_ptr& error);

  // ---- lifecycle
  void start() override;
  void close(std::function<void()> done) override;

  // ---- the person's actions; none throws, each ends as a state, a notice or a problem
  void turnOn();
  void turnOff();
  void syncWithNewAccount();
  void syncNow();
  void uploadAgain();
  void uploadMissingItems();
  // For a held note: this computer's version goes over the record, or its text becomes a note
  // of its own and the record is set aside.
  void sendLocalVersion(const std::string& recordName);
  void keepAsSeparateNote(const std::string& recordName);
  void useRecoveryWords(const std::string& words);
  void enterNotePassword(const std::string& password);
  void deleteCloudCopy();
  void removeKeyFromKeychain();
  void dismissLostSetupRace();
  // Whether the sheet's input was taken (the sheet may close), not whether the sync went well.
  bool confirmSavedWords(const std::map<int, std::string>& typed);
  bool skipRecoveryWords(bool acknowledged);
  void cancelRecoverySheet();
  void offerRecoveryWords(CloudRecoverySheetPurpose purpose);
  // Shows the account-changed sheet again ("A different shared folder…").
  void showAccountChangedSheet();
  // Hides the account-changed sheet ("Keep this library offline" turns off afterwards).
  void dismissAccountChangedSheet();

  // ---- shared steps (main thread)
  void reloadStoredFlags();
  void apply(const CloudSyncState& state);
  void report(const std::exception_ptr& error);
  void dismissRecoverySheet();

 private:
  // The coordinator with what it is built over, which must outlive it.
  struct Engine {
    CloudSyncGatewayParts parts;
    CloudKeyringParts keychain;
    std::unique_ptr<CloudSyncCoordinator> coordinator;
    ~Engine() { coordinator.reset(); }
  };
  using Body = std::function<void()>;

  std::shared_ptr<Engine> ensureCoordinator();
  void startListener(const std::shared_ptr<Engine>& engine);
  void stopListener();
  void startSchedulerIfNeeded();
  // On a controller thread: a held note's choice, then a sync, then what it came to.
  void chooseForHeldNote(const std::shared_ptr<Engine>& engine,
                         const std::function<CloudHeldChoice()>& choice);
  void stopScheduler();
  // From a controller thread: reloads the flags and raises the lost-race flag when it is set.
  void refreshLostSetupRace(const std::shared_ptr<Engine>& engine);
  // Runs `body` on a controller thread inside the busy frame; a failure is reported. Beside the
  // actions, it runs while another action still waits.
  void busy(std::optional<std::string> progress, Body body, bool besideActions = false);
  // On a controller thread: switches on and shows the sheet when a recovery choice is needed.
  void switchOn(std::optional<RecoveryChoice> choice, std::optional<std::string> password);
  void continueAfterRecoveryWords(CloudRecoverySheetPurpose purpose, const RecoveryChoice& choice);
  void runScheduledCycle(CloudSyncScheduler::Reason reason,
                         std::function<void(CloudSyncScheduler::Outcome)> done);
  std::optional<std::string> takeHeldPassword();
  void wipeHeldPassword();

  template <class F>
  auto onMain(F task);
  template <class T, class U>
  void assign(T& field, U&& value, Property property) {
    observers_.assign(field, std::forward<U>(value), property);
  }

  AppEnvironment& environment_;
  MainExecutor& main_;
  PropertyObservers<Property> observers_;
  CloudSyncServices services_;
  CloudSyncScheduler::Timing timing_;
  CloudSyncScheduler::Events events_;

  CloudSyncState state_ = CloudSyncState::of(CloudSyncState::Kind::off);
  bool isOn_ = false;
  bool isWorking_ = false;
  std::optional<std::string> progress_;
  std::optional<Timestamp> lastSync_;
  CloudRecoveryState recoveryState_ = CloudRecoveryState::none;
  bool boundToPrivateServer_ = false;
  bool isBoundToICloud_ = false;
  bool lostSetupRace_ = false;
  bool recoveryNudge_ = false;
  std::optional<std::string> notice_;
  std::optional<std::string> problem_;
  std::optional<RecoveryKeyOffer> recoveryOffer_;
  std::optional<CloudRecoverySheetPurpose> recoveryPurpose_;
  std::optional<std::string> recoverySheetError_;
  bool showsAccountChangedSheet_ = false;
  // Set when the account-changed sheet is answered: the coordinator's stream may still hold the
  // change that sheet answered, and it must not bring the sheet back.
  bool accountChangeAnswered_ = false;
  bool needsNotePasswordInput_ = false;
  std::vector<CloudHeldNote> heldNotes_;
  std::vector<std::string> unfinishedTransitionLines_;
  // The state a cycle ended with, shown as syncing while local changes wait for the next one.
  std::optional<CloudSyncState> heldUpToDate_;

  bool isLocalOnly_;
  bool isAvailable_;
  bool started_ = false;
  bool stoppingNow_ = false;
  bool closed_ = false;
  // Set with `closed_`; read by the controller's threads, which start nothing new after it.
  std::atomic<bool> closing_ = false;
  std::int64_t servicesTouched_ = 0;
  std::unique_ptr<HeldSecret> heldNotePassword_;
  RemoteNotificationHandler remoteNotificationHandler_;

  // Expires when the controller ends: its threads stop waiting for the main one.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
  const std::weak_ptr<void> alive_ = life_;
  AppCloudSyncLibrary library_;
  CloudSyncStore store_;
  std::shared_ptr<Engine> engine_;
  std::unique_ptr<CloudSyncScheduler> scheduler_;
  std::jthread listener_;
  // Stops sync: turning off, cancelling the first set-up and closing.
  std::unique_ptr<SerialQueue> stopper_ = std::make_unique<SerialQueue>();
  // Last member: ends (and waits for its action) before the fields go.
  std::unique_ptr<SerialQueue> actions_ = std::make_unique<SerialQueue>();
};

}  // namespace kivo

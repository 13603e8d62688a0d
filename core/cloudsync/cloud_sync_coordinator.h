#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "clouddb/cloud_database_blob_transfer.h"
#include "clouddb/cloud_database_configuration.h"
#include "clouddb/cloud_error_policy.h"
#include "clouddb/cloud_gateway.h"
#include "clouddb/cloud_generation_fence.h"
#include "clouddb/cloud_held_notes.h"
#include "clouddb/cloud_incarnation.h"
#include "clouddb/cloud_sync_owner_lock.h"
#include "clouddb/cloud_sync_state.h"
#include "clouddb/cloud_sync_store.h"
#include "clouddb/crash_point.h"
#include "cloudkeys/cloud_key_bundle.h"
#include "cloudkeys/cloud_key_bundle_store.h"
#include "cloudkeys/cloud_key_creation.h"
#include "cloudkeys/cloud_key_join.h"
#include "cloudkeys/cloud_key_seed_store.h"
#include "cloudkeys/cloud_recovery.h"
#include "cloudsync/cloud_sync_library.h"
#include "cloudsync/cloud_sync_session.h"
#include "foundation/background_worker.h"
#include "foundation/clock.h"
#include "foundation/serial_queue.h"
#include "privacy/locked_note_access.h"

namespace kivo {

// How the blob transfer of each session is set up. The application passes 32 MiB parts, the
// default timing, no free-space probe and fresh diagnostics.
struct CloudBlobSettings {
  std::int64_t partBytes = 33'554'432;
  CloudBlobTiming timing;
  std::function<std::int64_t()> freeBytes;
  std::shared_ptr<CloudBlobDiagnostics> diagnostics = std::make_shared<CloudBlobDiagnostics>();
};

// A Bool set by one thread and polled by another.
class CloudDoneFlag {
 public:
  void set() {
    const std::scoped_lock held(lock_);
    value_ = true;
  }
  bool value() const {
    const std::scoped_lock held(lock_);
    return value_;
  }

 private:
  mutable std::mutex lock_;
  bool value_ = false;
};

// The published states in order, for one reader; never blocks the publisher.
class CloudSyncStateStream {
 public:
  void yield(CloudSyncState state);
  // Waits for the next state; nullopt once `stop` is requested.
  std::optional<CloudSyncState> next(std::stop_token stop = {});
  // The next state if one is waiting.
  std::optional<CloudSyncState> tryNext();

 private:
  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<CloudSyncState> pending_;
};

// The one place that runs iCloud sync for an open library: it takes the owner lock, checks the
// account, resolves the keys, builds a session, runs its cycles on request and on the gateway's
// events, pauses and stops within a bounded drain, and publishes one CloudSyncState after every
// step.
//
// An actor: its fields are touched only on its serial queue. The operations block their callers;
// the long bodies (key resolution, cycles) run on the caller's thread between hops onto the
// queue, one at a time through the exclusive gate, so that a pause or a stop can run while a
// cycle is under way. The event listener and the cycle runner are tracked tasks that the
// destructor stops and waits for.
class CloudSyncCoordinator {
 public:
  using Checkpoint = std::function<void(std::string_view label)>;

  static constexpr double defaultDrainTimeout = 10;
  static constexpr std::int64_t cacheSweepAgeSeconds = 86'400;

  struct Services {
    CloudSyncLibrary& library;
    CloudGateway& gateway;
    CloudKeySeedStore& seeds;
    CloudKeyringProbe& probe;
    // Absent when the build carries no container.
    std::optional<CloudDatabaseConfiguration> configuration;
    double drainTimeout = defaultDrainTimeout;
    CloudBlobSettings blobSettings;
    // The time of the store, the fence, the key join and the error policy, and of every wait.
    Clock& clock;
    std::shared_ptr<CrashPoint> crash = CrashPoint::disabled();
    // Called after the crash point at every labelled step of a session.
    Checkpoint checkpoint;
    std::optional<std::string> appBuild;
    // Cancels the gateway's running operations; only the fence calls it.
    CloudGenerationFence::CancelOperations cancelOperations;
  };

  explicit CloudSyncCoordinator(Services services);
  // Stops the listener and the runner and waits for them.
  ~CloudSyncCoordinator();
  CloudSyncCoordinator(const CloudSyncCoordinator&) = delete;
  CloudSyncCoordinator& operator=(const CloudSyncCoordinator&) = delete;

  CloudSyncStateStream& state() noexcept { return *stream_; }
  CloudSyncState currentState();
  std::int64_t completedCycles();
  // The locks and unlocks here that the last cycle left unfinished, as the one before did.
  std::vector<SyncUnfinishedTransition> unfinishedTransitions();
  std::int64_t handledEvents();
  CloudErrorDecision::Retry retry();
  bool lostSetupRace();
  bool hasSession();
  // Journal recovery counts the locked notes that the notes key from iCloud does not open;
  // while any remain, a completed cycle shows them instead of `upToDate`.
  void setUnopenableLockedNotes(std::int64_t count);

  // ---- Lifecycle --------------------------------------------------------------------------

  // Switches iCloud sync on for this library. The start checks, the owner lock and the writes
  // before the gate throw; errors inside the gate become the state returned.
  CloudSyncState switchOn(std::optional<RecoveryChoice> recovery,
                          std::optional<std::string> notePassword);
  // Starts or resumes sync for a library that was switched on; `off` for one that was not.
  CloudSyncState start();
  CloudSyncState resume();
  // notRunning without a session on a library not switched on.
  CloudSyncState syncNow(std::optional<std::string> notePassword);
  // Stops sync on this computer and keeps the binding to the account; publishes `off`.
  void haltSession();
  void pause();
  void acknowledgeLostSetupRace();

  // Makes a fresh zone holding this computer's cached key bundle after the zone was removed;
  // nothing when it was not. keyBundleCacheMissing, accountNotCurrent; a failure after the
  // reset shows the removed zone again.
  void uploadAgain();
  // What a delete of the iCloud copy did.
  enum class CopyDeletion {
    deleted,
    // The library had not joined a copy: sync was only stopped, nothing in iCloud was touched.
    nothingDeleted
  };
  // After a verified backup, deletes both zones in iCloud while the bound user is signed in,
  // unbinds the library and halts; only halts a library not bound to iCloud. copyNotDeleted,
  // with the binding and the session left as they were, when the folder still holds records.
  CopyDeletion deleteCloudCopy();
  // Halts and removes this account's seed from the keyring; the copy and the binding stay.
  void removeAccountKey();
  // Halts and, after a verified backup, unbinds the library; the iCloud copy stays.
  void switchOff();
  // Rewrites the key bundle so that only the new recovery key opens it; lostRace when another
  // computer rewrote it first. notRunning without a session or a bound user.
  CloudRecoveryRotationOutcome replaceRecoveryWords(const RecoveryChoice& choice);
  CloudRecoveryState recoveryState();
  // Prepares new sends of what iCloud lost; the prepared ones. notRunning without a session.
  std::vector<std::pair<CloudEntityRef, CloudRecoveryOutcome>> restoreMissingItems();
  // The notes held here because their record in the folder could not be used, and the two ways
  // out a person may choose for one (see CloudHeldNotes). The choices: notRunning without a
  // session.
  std::vector<CloudHeldNote> heldNotes();
  CloudHeldChoice sendLocalVersion(const std::string& recordName);
  CloudHeldChoice keepAsSeparateNote(const std::string& recordName);

  // ---- Events and cycles ------------------------------------------------------------------

  void startEventListener();
  void handleEvent(const CloudGatewayEvent& event);
  void requestCycle();

  // ---- Checks and states ------------------------------------------------------------------

  // libraryCopyNeverSyncs, boundToPrivateServer; the backend read's error.
  void checkLibraryMaySync();
  // ownedElsewhere when another holder has the lock.
  void acquireOwnerLock();
  // nullopt when the account is fine and sync may go on.
  std::optional<CloudSyncState> checkAccount(bool allowFirstBind);
  CloudSyncState restingState();
  // The state an error of a sync step shows; rethrows what it does not know. An injected crash
  // tears the coordinator down first.
  CloudSyncState stateForError(const std::exception_ptr& error);

  // ---- Keys ------------------------------------------------------------------------------

  struct KeyResolution {
    // Exactly one is set.
    std::optional<AccountKeys> keys;
    std::optional<CloudSyncState> blocked;
  };
  KeyResolution resolveKeys(const std::optional<RecoveryChoice>& choice, bool allowCreation);
  // Joins with the 24 typed words, then switches sync on; the join's error leaves sync off.
  CloudSyncState enterRecoveryKey(std::string_view words, std::optional<std::string> notePassword);
  // Throws CloudKeyHold with the state to show unless the keys still fit.
  void verifyKeys(CloudChangeFlag& changed);
  // The state shown while the key join holds sync for want of the seed (needsRecoveryKey,
  // keychainUnavailable or waitingForKeychain).
  static CloudSyncState seedHoldState(CloudKeyJoinState::Kind kind);
  std::optional<AccountKeys> keysFromCachedBundle();
  // The bundle as UTF-8 JSON with sorted keys in ck_state.keyBundleCache.
  static void cacheKeyBundle(const CloudKeyBundle& bundle, const CloudSyncStore& store);
  // Nothing for NULL or bytes that do not decode; database errors pass on.
  static std::optional<CloudKeyBundle> readKeyBundleCache(Connection& connection);

  // accountNotCurrent unless the signed-in user is `userHash`, needs no attention and is not
  // being fenced.
  void requireCurrentAccount(const std::string& userHash);
  // The cached bundle when it opens with this keyring's seed; keyBundleCacheMissing otherwise.
  CloudKeyBundle verifiedCachedBundle();
  // Prepares the zones and writes `bundle` into them.
  void recreateZone(const CloudKeyBundle& bundle);

  // ---- Journal recovery and enabling ---------------------------------------------------------

  // Nothing when sync may start; otherwise the state that says why it waits. With the notes
  // password it may take the notes key over from iCloud so the sealed journals can be replayed.
  std::optional<CloudSyncState> journalRecoveryGate(const std::optional<std::string>& notePassword);
  // Drops the first-run upload marks of everything the cloud already holds unchanged.
  void enableCleanup(const AccountKeys& keys);

  // ---- Sessions ----------------------------------------------------------------------------

  // Never fails; writes nothing.
  CloudSyncSession makeSession(const AccountKeys& keys);
  // None without a password; passwordNotSet without a stored envelope.
  std::shared_ptr<LockedNoteAccess> openLockedNotes(const std::optional<std::string>& password);

  const CloudSyncStore& store() const noexcept { return store_; }
  CloudGenerationFence& fence() noexcept { return *fence_; }

 private:
  struct Waiter {
    std::mutex mutex;
    std::condition_variable resumed;
    bool woken = false;
  };
  // The coordinator as the session's hooks see it: cleared by the destructor.
  struct Link {
    std::mutex mutex;
    CloudSyncCoordinator* coordinator = nullptr;
  };
  // A key creation with the bundle store it writes through.
  struct KeyCreationParts {
    std::unique_ptr<CloudKeyBundleStore> bundles;
    std::unique_ptr<CloudKeyCreation> creation;
  };

  // The gate: the epoch of the run that took it.
  std::int64_t acquireGate();
  void releaseGate(std::int64_t epoch);
  // The body's state, or the state of its error; nullopt when a stop took the gate from it.
  std::optional<CloudSyncState> runExclusive(const std::function<CloudSyncState()>& body);
  // For operations that show no state: the turn, and on failure the owner lock unless a session
  // runs, are released before the error goes on; an injected crash tears down first.
  void runExclusiveOperation(const std::function<void()>& body);
  // Waits up to the drain timeout for the gate, then takes it from its holder.
  void forceRelease(Clock::Duration deadline);
  Clock::Duration drainDeadline() const;
  CloudSyncState report(const CloudSyncState& state);
  void publish(const CloudSyncState& state);
  void tearDown();
  void runPendingCycles(std::stop_token stop);
  bool stoppingOrSuspended();
  void checkCancellation();
  void afterCreationSteps();
  // The crash point, the checkpoint and the cancellation check of one durable step.
  void passStep(std::string_view label);
  void releaseOwner();
  // Clears switchedOn (and enabled under iCloud) until it holds; true when it did.
  bool persistSwitchOff();

  // Bodies run inside the gate.
  CloudSyncState resumeEnabled(const std::optional<std::string>& notePassword);
  CloudSyncState syncRunning(const std::optional<std::string>& notePassword);
  CloudSyncState firstRun(const std::optional<RecoveryChoice>& recovery,
                          const std::optional<std::string>& notePassword);
  CloudSyncState cycleOutcome(const CloudCycleReport& report,
                              const std::optional<std::string>& notePassword);

  std::unique_ptr<KeyCreationParts> makeKeyCreation();

  // Touched only on `queue_`.
  std::shared_ptr<CloudSyncStateStream> stream_ = std::make_shared<CloudSyncStateStream>();
  CloudSyncState currentState_ = CloudSyncState::of(CloudSyncState::Kind::off);
  std::int64_t completedCycles_ = 0;
  std::vector<SyncUnfinishedTransition> unfinishedTransitions_;
  std::int64_t unopenableLockedNotes_ = 0;
  std::int64_t handledEvents_ = 0;
  CloudErrorDecision::Retry retry_;
  bool lostSetupRace_ = false;

  CloudSyncLibrary& library_;
  CloudGateway& gateway_;
  CloudKeySeedStore& seeds_;
  CloudKeyringProbe& probe_;
  std::optional<CloudDatabaseConfiguration> configuration_;
  CloudBlobSettings blobSettings_;
  Clock& clock_;
  std::shared_ptr<CrashPoint> crash_;
  Checkpoint checkpoint_;
  std::optional<std::string> appBuild_;
  CloudSyncStore store_;
  std::unique_ptr<CloudGenerationFence> fence_;
  CloudSyncKeyStateStore keyState_;
  std::unique_ptr<CloudKeyBundleStore> joinBundles_;
  std::unique_ptr<CloudKeyJoin> join_;
  double drainTimeout_;
  std::optional<CloudSyncSession> session_;
  bool resumeAfterJournalRecovery_ = false;
  std::unique_ptr<CloudSyncOwnerLock> owner_;
  CloudErrorPolicy errorPolicy_;
  std::optional<TrackedTask> eventTask_;
  std::optional<TrackedTask> runnerTask_;
  bool cyclePending_ = false;
  bool busy_ = false;
  std::int64_t cycleEpoch_ = 0;
  bool cyclesRetired_ = false;
  bool suspended_ = false;
  std::int64_t transitionId_ = 0;
  std::deque<std::shared_ptr<Waiter>> waiters_;
  bool stopping_ = false;
  std::optional<RecoveryChoice> pendingRecovery_;
  std::optional<std::string> firstSyncBackup_;
  // A switch-off whose writes failed: retried before any later start may resume.
  bool switchOffUnpersisted_ = false;
  // Runners and listeners given up by a stop; waited for by the destructor.
  std::vector<TrackedTask> retiredTasks_;

  std::shared_ptr<Link> link_ = std::make_shared<Link>();
  ThreadWorker worker_;
  SerialQueue queue_;
};

}  // namespace kivo

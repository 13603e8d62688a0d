#pragma once

#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "crypto/symmetric_key.h"
#include "db/app_database.h"
#include "db/sqlite_heap_bound.h"
#include "foundation/app_paths.h"
#include "foundation/serial_queue.h"
#include "sync/sync_attachment_preparer.h"
#include "sync/sync_blob_transfer.h"
#include "sync/sync_commit_coordinator.h"
#include "sync/sync_inbox.h"
#include "sync/sync_queue.h"
#include "sync/sync_run_summary.h"
#include "syncapply/sync_materializer.h"
#include "syncapply/unfinished_transition_watch.h"
#include "syncengine/sync_standstill_watch.h"
#include "syncengine/sync_wait_watch.h"
#include "syncwire/sync_protocol.h"

namespace kivo {

class LockedNoteAccess;

// Moves one library's changes to and from the sync service. A run repairs interrupted local
// work, pulls every new page into the inbox (acknowledging each), applies what it pulled,
// pushes the outbox in batches and reports what is still waiting. An entity whose data from the
// service cannot be taken costs only itself: it is held in the inbox, asked for anew, and the
// rest of the library syncs on. It keeps nothing of its own
// on disk: everything lives in the library's sync tables, so a run cut short anywhere is
// continued by the next one.
//
// The three flags (a run in progress, a vault intake in progress, closed) are touched only on
// the engine's own serial queue; the run itself is a thread of its own that every caller of
// run() shares, stopped only by cancel() and close().
class SyncEngine {
 public:
  // A pull loop stops after this many pages and the run reports more work, so that a faulty
  // service cannot keep one run going for ever.
  static constexpr std::int64_t kMaxPullPages = 10'000;
  static constexpr std::size_t kMaxBatchMutations = 100;
  static constexpr std::int64_t kMaxBatchBytes = 900'000;
  static constexpr int kMaxBatches = 20;
  static constexpr int kMaxEnqueueCalls = 100;
  static constexpr int kPrepareLimit = 1'000;
  // The bound of SQLite's caches of the process while a run goes.
  static constexpr std::int64_t kRunSqliteHeapBytes = SqliteHeapBound::kBulkWorkBytes;

  // The account's notes-password envelope found on the service and opened, not stored yet.
  struct PendingNoteVault {
    SyncEntity entity;
    std::string bytes;  // the CryptoEnvelope JSON, exactly as it is stored
    std::int64_t cursor = 0;
    std::string accountID;
    SymmetricKey noteKey;
  };
  // The newest key bundle of the account's history and the cursor at its end.
  struct RemoteKeyBundle {
    SyncEntity entity;
    std::string envelope;
    std::int64_t cursor = 0;
  };

  SyncEngine(AppDatabase database, AppPaths paths, std::string accountID, SymmetricKey vaultKey,
             std::shared_ptr<SyncTransport> transport, std::shared_ptr<SyncBlobTransport> blobs,
             std::shared_ptr<SyncCommitCoordinator> coordinator = nullptr);
  // Closes the engine and waits for its run.
  ~SyncEngine();
  SyncEngine(const SyncEngine&) = delete;
  SyncEngine& operator=(const SyncEngine&) = delete;

  // Starts a run or joins the one in progress (whose arguments then count). `access` and
  // `password` only go on to the materializer, where they authorise following a changed notes
  // password. Cancelled after close(); snapshotUnavailable during a vault intake.
  SyncRunSummary run(const std::shared_ptr<LockedNoteAccess>& access = nullptr,
                     const std::optional<std::string>& password = std::nullopt);
  // Settles what an earlier run or edit left half done: staged attachment files and pending
  // lock changes. Every run starts with it; a backup that must come first needs it too, as it
  // refuses a library with such work open.
  void finishInterruptedWork() const;
  // The person discarded the held versions of the entity: this device keeps what it has. The
  // pulled attachments of a note no longer linked wait for a note that no longer comes, and go
  // with it.
  void setAsideHeld(SyncEntityType type, const std::string& entityId, std::stop_token stop = {});
  // The person chose this device's version of a held entity: it is marked changed, and its
  // push goes over the version held, also one that waits for another item that does not come.
  // False, nothing written, when this device has no row of the entity.
  bool sendLocalOver(SyncEntityType type, const std::string& entityId);
  // Stops the run in progress at its next check and waits for it to end.
  void cancel() noexcept;
  // For good: later runs fail with Cancelled. Waits for the run in progress.
  void close() noexcept;

  // ---- the account's notes-password envelope

  // Reads the whole history and keeps the newest key bundle; stores and acknowledges nothing.
  std::optional<RemoteKeyBundle> fetchRemoteKeyBundle(std::stop_token stop = {});
  // The envelope opened with the typed password; nothing when no device published one.
  std::optional<PendingNoteVault> pendingNoteVault(const std::string& password,
                                                   std::stop_token stop = {});
  bool remoteNoteVaultMissing(std::stop_token stop = {});
  // Local locked notes that do not open with the vault's notes key.
  std::int64_t lockedNoteMismatchCount(const PendingNoteVault& vault) const;
  // Stores the envelope in a library that has none; false when the library has moved past
  // the history it was read from. Nothing is written unless it answers true.
  bool installNoteVault(const PendingNoteVault& vault);
  bool adoptNoteVault(const std::string& password, std::stop_token stop = {});

  // The next push batch from the outbox, in outbox order, leaving out `skip`.
  static std::vector<SyncMutation> nextPushBatch(const AppDatabase& database,
                                                 const std::set<std::string>& skip);
  // The estimated push body size of a mutation: its JSON length and one separator.
  static std::int64_t batchCost(const SyncMutation& mutation);

 private:
  struct RunTask;
  using Deferred = std::set<std::string>;
  // The entities one run could not take, by inbox sequence, and those the service was asked
  // for anew; each is tried once a run.
  struct Held {
    std::map<std::int64_t, std::pair<SyncEntity, SyncHeldEntity>> entities;
    std::set<std::int64_t> askedAgain;
    // What the last apply pass left waiting for another entity.
    std::vector<SyncWaitWatch::Waiting> waiting;
  };

  SyncRunSummary performRun(const std::shared_ptr<LockedNoteAccess>& access,
                            const std::optional<std::string>& password, std::stop_token stop);
  // False when the loop stopped at the page limit with more pages on the service.
  bool pullLoop(SyncRunSummary& summary, std::stop_token stop);
  void applyNewRemoteNotes(SyncRunSummary& summary, const std::shared_ptr<LockedNoteAccess>& access,
                           const std::optional<std::string>& password, std::stop_token stop);
  void applyPasses(SyncRunSummary& summary, Held& held,
                   const std::shared_ptr<LockedNoteAccess>& access,
                   const std::optional<std::string>& password, std::stop_token stop);
  static bool isHeld(const Held& held, const SyncEntity& entity);
  // The notes' deletions in a row from `from` on, but held ones, applied together into
  // `results` (empty for one left to its own apply); answers where that row ends.
  std::size_t applyNoteDeletions(const std::vector<SyncEntity>& entities, std::size_t from,
                                 const Held& held, const std::shared_ptr<LockedNoteAccess>& access,
                                 std::vector<std::optional<SyncApplyResult>>& results,
                                 std::stop_token stop);
  SyncRunSummary finishSummary(SyncRunSummary summary, const Deferred& deferred, const Held& held,
                               std::stop_token stop);
  void pushOutbox(SyncRunSummary& summary, Deferred& deferred, Held& held,
                  const std::shared_ptr<LockedNoteAccess>& access,
                  const std::optional<std::string>& password, std::stop_token stop);
  void handleResults(const std::vector<SyncMutation>& batch, const SyncPushResult& answer,
                     SyncRunSummary& summary, Deferred& deferred, Held& held,
                     std::set<std::string>& skip, const std::shared_ptr<LockedNoteAccess>& access,
                     const std::optional<std::string>& password, std::stop_token stop);

  // Why an apply that failed with `error` holds its entity instead of failing the run: a fault
  // in what the service sent. None for every other failure.
  static std::optional<SyncHeldEntity::Reason> holdReason(const std::exception_ptr& error);
  // Applies one entity, or holds it when what the service sent cannot be taken (nothing of it
  // is written then) and answers nothing. `refreshed` tells that a fresh copy of the held
  // entity took its place in the inbox.
  std::optional<SyncApplyResult> applyOrHold(const SyncEntity& entity,
                                             const std::optional<std::string>& rejectedMutationId,
                                             const std::shared_ptr<LockedNoteAccess>& access,
                                             const std::optional<std::string>& password, Held& held,
                                             bool& refreshed, std::stop_token stop);
  // What a run reports of a held entity: its note's title when the note's own payload opens.
  SyncHeldEntity describeHeld(const SyncEntity& entity, SyncHeldEntity::Reason reason,
                              std::stop_token stop) const;
  // Asks the service for a held entity again; true when a copy that opens took its place.
  bool askAgain(const SyncEntity& entity, std::stop_token stop);
  // Puts `fresh` in place of the inbox row under its sequence when that row is the same entity
  // and does not open while `fresh` does; false, nothing written, otherwise.
  bool replaceUnreadable(const SyncEntity& fresh, std::stop_token stop);
  // Stores the service's current version from a push answer; a damaged copy of it already in
  // the inbox gives way to it.
  void storeAnswer(const SyncEntity& current, std::stop_token stop);
  void markBlobsNotUploaded(const SyncMutation& mutation) const;
  // Finishes the interrupted work of the run's start; the locks and unlocks that could not be
  // finished at the run before either are the summary's.
  void finishInterruptedWork(SyncRunSummary& summary);

  // Sets the intake flag for one step (snapshotUnavailable when closed, running or taken).
  void beginIntake();
  void endIntake() noexcept;
  std::optional<RemoteKeyBundle> readRemoteKeyBundle(std::stop_token stop);

  AppDatabase database_;
  AppPaths paths_;
  SyncQueue queue_;
  SyncInbox inbox_;
  SyncMaterializer materializer_;
  SyncAttachmentPreparer preparer_;
  std::shared_ptr<SyncTransport> transport_;
  std::shared_ptr<SyncBlobTransport> blobs_;
  SymmetricKey vaultKey_;
  std::string accountID_;

  // The locks and unlocks the last run's start could not finish; touched only by runs.
  UnfinishedTransitionWatch unfinished_;
  // The changes runs send again while nothing moves; touched only by runs.
  SyncStandstillWatch standstill_;
  // The pulled changes that wait run after run for one another.
  SyncWaitWatch waits_;

  // Touched only on actor_.
  bool vaultIntakeRunning_ = false;
  std::shared_ptr<RunTask> running_;
  bool closed_ = false;
  SerialQueue actor_;
};

}  // namespace kivo

#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "captureinbox/capture_inbox.h"
#include "captureinbox/recent_notes_file.h"
#include "crypto/crypto_envelope.h"
#include "db/app_database.h"
#include "db/change_notifier.h"
#include "db/observation_token.h"
#include "environment/debounce_scheduler.h"
#include "environment/environment_services.h"
#include "environment/library_operation_gate.h"
#include "environment/locked_attachment_memory.h"
#include "environment/note_lock_outcome.h"
#include "environment/refresh_throttle.h"
#include "environment/stoppable_work.h"
#include "environment/synced_write_hold.h"
#include "environment/voice_recording_launch.h"
#include "foundation/app_paths.h"
#include "foundation/background_worker.h"
#include "foundation/clock.h"
#include "foundation/error.h"
#include "foundation/library_launch.h"
#include "foundation/main_executor.h"
#include "ocr/ocr_scheduler.h"
#include "quarantine/journal_quarantine.h"
#include "quarantine/journal_recovery_coordinator.h"
#include "session/note_session.h"
#include "session/snapshot_recorder.h"
#include "store/note_store.h"
#include "store/settings.h"
#include "vault/app_lock.h"
#include "vault/note_vault.h"
#include "vault/vault_key_cache.h"
#include "vault/vault_lifecycle.h"

namespace kivo {

class AppEnvironmentTestAccess;
class DebounceScheduler;
class LinkUpdater;

// The account under which the notes key of this library is cached: "library-" and 24
// lower-case hex digits, the same for every spelling of the folder's path.
std::string libraryKeyAccount(const std::filesystem::path& libraryFolder);

// One error line about a note. For a locked note only the error's log-safe code is written.
void logNoteFailure(const std::string& noteId, const std::string& what, const std::exception& error,
                    bool keyed);

// The composition root of the running application: opens the library once, builds its
// services in a fixed order and keeps one editing session per open note, whatever number of
// windows and editors show it. Main thread only.
class AppEnvironment {
 public:
  enum class LaunchStep { attachments, journals, voiceRecordings, privacyCleanup };

  struct ObserverToken {
    std::int64_t id = 0;
    bool operator==(const ObserverToken&) const = default;
  };

  // Why a sync step may not run while recovered edits wait.
  class JournalRecoverySyncBlock : public Error {
   public:
    enum class Kind { unlockRequired, waitingForSyncKey, uncommitted };
    explicit JournalRecoverySyncBlock(Kind kind);
    Kind kind() const noexcept { return kind_; }
    bool operator==(const JournalRecoverySyncBlock& other) const { return kind_ == other.kind_; }
    // The block a report with this key state and uncommitted flag raises, if any.
    static std::optional<JournalRecoverySyncBlock> decide(
        std::optional<JournalRecoveryCoordinator::KeyState> keyState, bool uncommitted);

   private:
    Kind kind_;
  };

  // What the application hands in; tests replace the system pieces.
  struct Inputs {
    AppPaths paths;
    std::shared_ptr<SystemAppearanceSource> appearanceSource;
    std::function<std::set<std::string>()> installedFontFamilies;
    // Light or dark for the whole application; absent follows the desktop.
    AppearanceController::ApplyToApp applyAppearance;
    // Calls the handler whenever the installed fonts may have changed, until the token ends.
    AppearanceController::FontsObserver observeInstalledFonts;
    SyncLaunchPolicy syncPolicy = SyncLaunchPolicy::enabled;
    bool syncSetupAvailable = false;
    bool cloudSyncAvailable = false;
    // Builds the sync controller on first use; none when empty.
    std::function<std::unique_ptr<AppSyncController>(AppEnvironment&)> makeSyncController;
    // Builds the iCloud sync controller on first use; none when empty.
    std::function<std::unique_ptr<AppCloudSyncController>(AppEnvironment&)> makeCloudSyncController;
    bool createsLibraryFolder = false;
    std::shared_ptr<VaultKeyCache> vaultKeyCache;
    VaultLifecycleSource* vaultLifecycle = nullptr;  // may be null
    std::shared_ptr<AppAuthenticator> authenticator;
    VaultLifecycleSource* lockLifecycle = nullptr;  // may be null
    std::function<double()> secondsSinceLastInput;
    std::shared_ptr<NotificationCenterClient> notificationCenter;
    std::function<Timestamp()> reminderNow;
    std::optional<std::filesystem::path> shareContainer;
    // The clipboard's change count: ends the holds on cut attachment files.
    std::function<int()> pasteboardChangeCount;
    std::function<bool()> isAppActive;
    // Where the library-changed notification travels; the default channel when empty.
    std::optional<std::filesystem::path> notifierFolder;
    // Delays the link rewrites after title changes; one over `clock` and `main` when empty.
    std::shared_ptr<DebounceScheduler> debounceScheduler;
    // How sessions open and commit; the sessions' own steps when empty.
    std::shared_ptr<SessionSteps> sessionSteps;
    MainExecutor* main = nullptr;        // required
    Clock* clock = nullptr;              // SystemClock::shared() when null
    BackgroundWorker* worker = nullptr;  // required
    // Where the daily copy runs; a thread of its own for each copy when null.
    BackgroundWorker* copyWorker = nullptr;
  };

  // Fails with DataDirectoryError libraryVanished, the folder creation's error or the
  // database's; then nothing is left open.
  explicit AppEnvironment(Inputs inputs);
  ~AppEnvironment();
  AppEnvironment(const AppEnvironment&) = delete;
  AppEnvironment& operator=(const AppEnvironment&) = delete;

  // ---- services
  const AppPaths& paths() const noexcept { return paths_; }
  const AppDatabase& database() const noexcept { return database_; }
  const NoteStore& store() const noexcept { return store_; }
  Clock& clock() noexcept { return clock_; }
  MainExecutor& main() noexcept { return main_; }
  BackgroundWorker& worker() noexcept { return *inputs_.worker; }
  const ChangeNotifier& notifier() const noexcept { return *notifier_; }
  // The shortest time between two re-reads of the database's observations that other programs'
  // change notifications ask for (a sync that lands notes notifies after each one); a re-read
  // at its end answers the ones within.
  static constexpr std::chrono::milliseconds otherProgramsRefreshInterval{250};
  NoteVault& vault() noexcept { return *vault_; }
  AppLock& appLock() noexcept { return *appLock_; }
  AppearanceController& appearance() noexcept { return *appearance_; }
  LockedAttachmentMemory& lockedAttachments() noexcept { return *lockedAttachments_; }
  const std::vector<LaunchStep>& launchSteps() const noexcept { return launchSteps_; }
  const std::optional<std::filesystem::path>& shareContainer() const noexcept {
    return shareContainer_;
  }
  SyncLaunchPolicy syncPolicy() const noexcept { return syncPolicy_; }
  // The date stamped on the environment's own writes.
  Timestamp now() const { return clock_.now(); }
  const std::string& vaultAccount() const noexcept { return vaultAccount_; }

  // Built on first use, then kept; none when the application builds no such controller.
  AppSyncController* sync();
  AppCloudSyncController* cloudSync();
  NotificationScheduler& reminders();
  InertPageRenderer& renderer();
  bool hasCloudSync() const noexcept { return cloudSyncStorage_ != nullptr; }
  // Whether CloudKit sync took the notification.
  bool handleRemoteNotification(const std::map<std::string, std::any>& userInfo);

  // ---- sessions (environment_sessions.cpp, with the permanent deletes)
  // The note's session, opened when needed. Throws StoreError noteLocked (vault locked),
  // noteNotFound, accessRevoked or the session's own error.
  std::shared_ptr<NoteSession> openSession(const std::string& noteId);
  std::shared_ptr<NoteSession> existingSession(const std::string& noteId) const;
  // `window` is the identity of a window's model; an empty set forgets the window.
  void setOpenNotes(const std::set<std::string>& noteIds, const void* window);
  std::set<std::string> openNoteIds() const;
  void releaseUnheldSessions();
  bool flushSession(const std::shared_ptr<NoteSession>& session);
  void flushAllSessions();
  bool flushNote(const std::string& noteId);
  // Runs one local write of a sync apply: commits every open session first (Cancelled once
  // sync is closed), hands `operation` the stored notes-password envelope, and afterwards
  // forgets the cached notes key when the envelope changed, drops the sessions whose note
  // changed its lock state or cannot be read any more, and announces the change.
  void prepareForSyncedNote(
      const std::function<void(const std::optional<CryptoEnvelope>&)>& operation);
  std::set<std::string> noteIdsWithUnsavedText() const;
  void retireRecorder(const NoteSession& session);
  void stopRecorder(const NoteSession& session);
  void closeSession(const std::shared_ptr<NoteSession>& session, bool clean);
  void forgetSession(const NoteSession& session);
  // Drops a session whose note's key or lock state changed under it, without committing.
  void discardSession(const std::shared_ptr<NoteSession>& session);
  // True when the session may close: no unsaved text, or that text was kept as a note.
  bool saveUnsavedTextOfDeletedNote(const std::string& noteId);
  void recordNoteOpened(const std::string& noteId);
  void cancelCapturedNote(const std::string& noteId);
  bool noteNeedsUnlock(const std::string& noteId) const;

  // ---- launch recovery (run once by the constructor; the replay again on activation)
  void recoverAttachments();
  // Finishes the journal discard of a notes-password reset that a crash cut short.
  void finishInterruptedPasswordReset();
  // Commits the non-empty journals of existing notes whose lock state is `lockedOnly` and that
  // have no live session, then runs a journal recovery.
  void replayJournals(bool lockedOnly);
  void recoverVoiceRecordings();
  // Off the main thread, once launching has finished: removes the attachment files no note
  // references; returns how many.
  static std::size_t removeUnreferencedAttachments(const NoteStore& store);
  // "Journal/<name>" of every name holding ".jsonl.unreplayed", ascending.
  std::vector<std::filesystem::path> unreplayedJournalFiles() const;
  void recordJournalsMovedAside(const std::set<std::filesystem::path>& before);
  // Finishes the quarantine moves that have a receipt and no completion mark. Refuses
  // (unavailable) while any session is open.
  void finishConfirmedQuarantineMoves();

  // ---- journal recovery runs
  void runJournalRecovery();
  // The raised block after a run, if sync may not go on.
  std::optional<JournalRecoverySyncBlock> journalRecoverySyncBlock() const {
    return JournalRecoverySyncBlock::decide(journalKeyState_, journalRecoveryUncommitted_);
  }
  // What the last replay and recovery run left: the journals moved aside by this launch, the
  // notes whose replay failed, the recovered journals and what still waits.
  const std::vector<std::filesystem::path>& journalsMovedAsideAtLaunch() const noexcept {
    return journalsMovedAsideAtLaunch_;
  }
  const std::set<std::string>& existingReplayFailureIDs() const noexcept {
    return existingReplayFailureIDs_;
  }
  const std::vector<JournalRecoveryCoordinator::Single>& recoveredSingleJournals() const noexcept {
    return recoveredSingleJournals_;
  }
  const std::vector<JournalRecoveryCoordinator::Variants>& recoveredVariantGroups() const noexcept {
    return recoveredVariantGroups_;
  }
  const std::map<std::string, std::vector<std::string>>& variantQuarantineFiles() const noexcept {
    return variantQuarantineFiles_;
  }
  const std::vector<std::string>& variantRetryNoteIDs() const noexcept {
    return variantRetryNoteIDs_;
  }
  const std::vector<std::string>& markerMoveNames() const noexcept { return markerMoveNames_; }
  const std::optional<JournalRecoveryCoordinator::KeyState>& journalKeyState() const noexcept {
    return journalKeyState_;
  }
  bool journalRecoveryUncommitted() const noexcept { return journalRecoveryUncommitted_; }
  // Quarantine file names by note id: the part before the first ".jsonl", then before ".base".
  static std::map<std::string, std::vector<std::string>> groupQuarantineFiles(
      const std::vector<std::string>& names);
  const std::set<std::string>& keyUnavailableJournalFiles() const noexcept {
    return keyUnavailableJournalFiles_;
  }

  // ---- what the user decides about recovered journals (Advanced settings). Each action first
  // checks that what the user saw is still current and that no open session uses its files;
  // otherwise it throws JournalVariantRecovery::Failure changed and changes nothing.
  // The files to move aside for one note (or one marker: `noteId` and `files` are its name).
  struct VariantQuarantinePlan {
    std::string noteId;
    std::vector<std::string> files;
    bool includesUnavailableKeyFiles = false;  // some cannot be read without the notes key
    JournalQuarantine::Selection selection;
    bool operator==(const VariantQuarantinePlan&) const = default;
  };
  // Asks the main windows to show the recovered note (onRevealRecoveredNote).
  void revealRecoveredNote(const JournalRecoveryCoordinator::Single& item);
  // The user keeps the recovered note: its journal pair goes.
  void retireRecoveredJournal(const JournalRecoveryCoordinator::Single& item);
  void retireRecoveredVariants(const JournalRecoveryCoordinator::Variants& group);
  VariantQuarantinePlan planVariantQuarantine(const std::string& noteId);
  VariantQuarantinePlan planMarkerMove(const std::string& markerName);
  // Answers the new quarantine folder.
  std::filesystem::path quarantineJournalFiles(const VariantQuarantinePlan& plan);
  // Before the notes password is replaced: discards the journals only the old key opens and
  // drops the unsaved text of the notes they belong to. BackupError pendingFiles while voice
  // capture is busy. The pairs are recorded on disk before the first goes, so that a launch after
  // a crash finishes them; `afterPair` runs after each discarded pair.
  void prepareNotePasswordReset(const MissingJournalRecovery::ResetDiscardPlan& plan,
                                const std::function<void()>& afterPair = {});
  static std::map<std::string, std::vector<std::string>> journalFilesByNote(
      const std::vector<std::string>& names) {
    return groupQuarantineFiles(names);
  }
  // Posts "KivoNotes.revealRecoveredNote" for the note id; set by the application.
  std::function<void(const std::string& noteId)> onRevealRecoveredNote;

  // ---- changes made by other programs, and the share list
  // One call per change notification, on the main thread.
  void libraryDidChange();
  void closeSessionsOfDeletedNotes();
  // After the notes password was reset: keeps the unsaved text of unlocked notes that are gone
  // as recovered notes and closes their sessions.
  void finishNotePasswordReset();
  void updateShareList(bool force);
  void openShareContainer();
  const std::optional<CaptureInbox>& shareInbox() const noexcept { return shareInbox_; }

  // ---- locking and unlocking notes; `done` runs on the main thread, maybe before returning
  // The error is set (and the outcome empty) only when nothing could be done: the vault is
  // locked or the library cannot be read. Single notes that were not locked are in the outcome.
  using NoteLockCompletion = std::function<void(NoteLockOutcome, std::exception_ptr)>;
  void lockNotes(const std::vector<std::string>& noteIds, NoteLockCompletion done);
  // Turns a locked note into a plain one; `done` gets null or why the lock stayed.
  void removeNoteLock(const std::string& noteId, std::function<void(std::exception_ptr)> done);
  // The privacy clean-up: replaces the catalogued backups that hold plain text of notes whose
  // lock is unfinished, then finishes every pending transition. Blocking; throws the first
  // error of the finishing (cleanupPending while such a backup could not be replaced).
  static void finishPrivacyTransitions(const NoteStore& store);

  // ---- permanent deletes; each throws the store's error and then closes nothing
  void closeSessionsOfRemovedNotes(const std::vector<std::string>& ids);
  void deleteNotesPermanently(const std::vector<std::string>& ids);
  std::vector<std::string> emptyTrash(const std::vector<std::string>& ids);

  // ---- observers
  ObserverToken addConflictCopyObserver(std::function<void(const std::string&)> handler);
  void removeConflictCopyObserver(ObserverToken token);
  ObserverToken addTagRenameObserver(
      std::function<void(const std::string& oldPath, const std::string& newPath)> handler);
  void removeTagRenameObserver(ObserverToken token);
  void announceConflictCopy(const std::string& noteId);
  void announceTagRename(const std::string& oldPath, const std::string& newPath);

  // ---- editors (held weakly)
  void registerEditor(const std::shared_ptr<EditorBridgeController>& editor);
  // The registered editors still alive, in the order they registered.
  std::vector<std::shared_ptr<EditorBridgeController>> editors() { return liveEditors(); }

  // ---- launching and quitting
  // Writes the getting-started notes into a library folder this launch created; a failure is
  // logged and answers no notes.
  std::vector<std::string> seedGettingStartedNotes(bool createdLibraryFolder);
  // Lets the sync service's controller run by itself, once launching has finished, for a
  // library whose sync is allowed in a build that offers it; the iCloud controller resumes a
  // library whose iCloud sync is on.
  void startSync();
  // At quit: nothing of sync may start any more, the scheduler stops at once and the
  // controllers' closes start without being waited for (the iCloud controller's end waits for
  // its drain).
  void closeSync();
  bool syncClosed() const noexcept { return syncClosed_; }
  // What every write of sync's applies waits for first (the first sync's backup holds it).
  SyncedWriteHold& syncedWriteHold() noexcept { return syncedWriteHold_; }
  // The next journal recovery may move sealed journals aside (a sync pass found no notes key).
  void allowSealedJournalMoveAside() noexcept { allowSealedJournalMoveAside_ = true; }
  // Copies the database into "Backups" at once, then once every `interval`, until
  // cancelDailyBackups is called; while a loop runs a second call does nothing.
  void startDailyBackups(std::chrono::seconds interval);
  // Cancels the running daily copy loop, when one runs.
  void cancelDailyBackups();
  // When a bulk rewrite left old full-text entries to purge, purges them on the worker in
  // small steps; one purge runs at a time and stops with the environment.
  void purgeSearchIndexWhenOwed();
  // One copy on the copy worker; `done` runs on the main thread with the copy's file, or nothing
  // when no copy was due or it failed (then dailyBackupFailure holds why).
  void saveDailySnapshot(std::function<void(std::optional<std::filesystem::path>)> done = {});
  // Why the last daily copy failed; cleared by the next one that succeeds.
  const std::optional<std::string>& dailyBackupFailure() const noexcept {
    return dailyBackupFailure_;
  }
  // Applies the captures waiting in the share container and answers the notes they went to.
  // Notes open with text that cannot be committed now keep their appends waiting.
  std::vector<std::string> drainShareInbox();
  // Text recognition of attachments, once launching started it; session activity reaches it.
  OCRScheduler* ocr() const noexcept { return ocr_.get(); }
  void setOCR(std::unique_ptr<OCRScheduler> scheduler) { ocr_ = std::move(scheduler); }
  // Rewrites links after a title change; its monitor hears every session's activity and which
  // notes the windows show.
  LinkUpdater* linkUpdater() const noexcept { return linkUpdater_.get(); }

  // ---- what the tests read
  std::size_t sessionCount() const noexcept { return sessions_.size(); }
  std::size_t recorderCount() const noexcept { return recorders_.size(); }
  std::size_t keyedSessionCount() const noexcept { return keyedSessions_.size(); }
  std::size_t conflictListenerCount() const noexcept { return conflictListeners_.size(); }
  std::size_t activityListenerCount() const noexcept { return activityListeners_.size(); }
  bool isKeyed(const NoteSession& session) const { return keyedSessions_.count(&session) > 0; }
  std::int64_t externalChangeCallCount() const noexcept { return externalChangeCallCount_; }
  const VoiceRecordingLaunchStep& voiceRecordings() const noexcept { return voiceRecordings_; }

  // ---- state of the launch and of library-wide work
  bool syncSetupAvailable() const noexcept { return inputs_.syncSetupAvailable; }
  bool cloudSyncAvailable() const noexcept { return inputs_.cloudSyncAvailable; }
  const LibraryOperationGate& operations() const noexcept { return operations_; }
  LibraryOperationGate& operations() noexcept { return operations_; }
  // The backups and restores running on threads of their own, which quitting stops and awaits.
  StoppableWork& stoppableWork() noexcept { return stoppableWork_; }
  // While a restore replaces the library.
  bool editsFrozen() const noexcept { return editsFrozen_; }
  // Set by a restore before it flushes the sessions; ended by thawEdits.
  void freezeEdits() noexcept { editsFrozen_ = true; }
  // Ends the freeze: the library is refreshed, then every editor that dropped an edit while
  // frozen reloads its note, whatever its count of unanswered reloads.
  void thawEdits();
  // The recent-notes list last written to the share container; the outer absence means none
  // was written yet.
  const std::optional<std::optional<RecentNotesFile>>& publishedRecentNotes() const noexcept {
    return publishedRecentNotes_;
  }
  // Whether a voice note is being made; false until the application says how to tell.
  bool voiceCaptureBusy() const { return voiceCaptureBusy_ && voiceCaptureBusy_(); }
  void setVoiceCaptureBusy(std::function<bool()> busy) { voiceCaptureBusy_ = std::move(busy); }
  // True once for a note whose opening is recorded elsewhere: its first showing records none.
  bool consumeUnrecordedOpen(const std::string& noteId) {
    return unrecordedOpens_.erase(noteId) > 0;
  }
  // Run after notes were locked or unlocked, and after outside changes to the library.
  void addNoteLockStateHandler(std::function<void()> handler) {
    noteLockStateHandlers_.push_back(std::move(handler));
  }
  // A note about to be opened by someone who records its opening elsewhere, and its undoing.
  void markUnrecordedOpen(const std::string& noteId) { unrecordedOpens_.insert(noteId); }
  void forgetUnrecordedOpen(const std::string& noteId) { unrecordedOpens_.erase(noteId); }
  bool isUnrecordedOpen(const std::string& noteId) const {
    return unrecordedOpens_.count(noteId) > 0;
  }
  // A captured note that waited for a window got one.
  void captureShownInWindow(const std::string& noteId) {
    if (capturesAwaitingAWindow_.erase(noteId) > 0) captureWindows_.insert(noteId);
  }
  // A captured note about to get its window: its first showing records no opening.
  void beginCapture(const std::string& noteId) {
    unrecordedOpens_.insert(noteId);
    capturesAwaitingAWindow_.insert(noteId);
  }
  // A capture that will get no window.
  void forgetCapture(const std::string& noteId) {
    unrecordedOpens_.erase(noteId);
    capturesAwaitingAWindow_.erase(noteId);
    captureWindows_.erase(noteId);
  }
  // Whether the note is a capture still waiting for its window or shown in it.
  bool isCapture(const std::string& noteId) const {
    return capturesAwaitingAWindow_.contains(noteId) || captureWindows_.contains(noteId);
  }
  // A capture's window began to close; false for any other note window.
  bool endCaptureWindow(const std::string& noteId) { return captureWindows_.erase(noteId) > 0; }
  // Whether an editor other than `editor` shows the note.
  bool noteShownInAnotherEditor(const std::string& noteId, const EditorBridgeController* editor) {
    for (const auto& live : liveEditors()) {
      if (live.get() == editor) continue;
      if (auto session = live->session(); session && session->noteId() == noteId) return true;
    }
    return false;
  }

 private:
  // The tests' way to the launch and capture state that only the environment's own work sets.
  friend class AppEnvironmentTestAccess;

  template <class Handler>
  using Observers = std::vector<std::pair<ObserverToken, Handler>>;
  using ConflictHandler = std::function<void(const std::string&)>;
  using TagRenameHandler = std::function<void(const std::string&, const std::string&)>;

  void observeLibraryChanges();
  // Another program's writes reach the pool's observations (and everything they refresh: the
  // windows, the sync schedulers) at once after a quiet spell, then at most once an interval.
  void refreshObservationsForOtherPrograms();
  struct DailyBackupLoop;
  // One copy, then the sleep of one interval, unless the loop was cancelled.
  void continueDailyBackups(const std::shared_ptr<DailyBackupLoop>& loop);
  // The note, or nothing when it is gone or cannot be read.
  std::optional<Note> noteOrNothing(const std::string& noteId) const;
  // The session of a note (as read just before) set up as every session of the environment:
  // registered with the environment's listeners, and as keyed for a locked note; not yet kept.
  // Throws like openSession.
  std::shared_ptr<NoteSession> startSession(const std::string& noteId,
                                            const std::optional<Note>& note);
  void applyOutsideChange(const std::shared_ptr<NoteSession>& session);
  // Stores the session's text as a recovered note: through the vault for a note locked when
  // it opened (false, quietly, while the vault is locked), through the session otherwise.
  // Throws the store's or the vault's error.
  bool keepUnsavedText(NoteSession& session);
  std::vector<std::shared_ptr<EditorBridgeController>> liveEditors();
  void detachFromEditors(const std::shared_ptr<NoteSession>& session);
  void removeEnvironmentListeners(NoteSession& session);
  // Removes the session's recorder from the registry and hands it over.
  std::shared_ptr<SnapshotRecorder> takeRecorder(const NoteSession& session);
  // Flushes the listed notes' sessions, runs the store step, then closes the sessions whose
  // note is gone.
  std::vector<std::string> closeSessionsAfter(
      const std::vector<std::string>& ids,
      const std::function<std::vector<std::string>()>& storeStep);
  // ---- reactions to the vault, the application lock and the look
  void installPrivacyHandlers();
  void saveKeyedSessions();
  void closeKeyedSessions();
  void cancelCapturesWithoutAWindow();
  // A reconcile pass with a sweep, started after the caller returns.
  void refreshReminders();
  // Waits for each editor's page clears in turn, then calls `then`.
  void awaitClears(std::vector<std::shared_ptr<EditorBridgeController>> editors, std::size_t index,
                   std::function<void()> then);

  // ---- changing whether notes are locked, one note after the other
  using NoteLockChange = std::function<void(const LockedNoteAccess&, const std::string& noteId)>;
  using NoteLockFailures = std::map<std::string, std::exception_ptr>;
  struct NoteLockRun;
  void applyNoteLockChange(std::vector<std::string> noteIds,
                           std::shared_ptr<LockedNoteAccess> access, NoteLockChange change,
                           std::function<void(NoteLockFailures)> done);
  void continueNoteLockChange(const std::shared_ptr<NoteLockRun>& run);
  void finishOpenNoteLockChange(
      const std::shared_ptr<NoteLockRun>& run, const std::shared_ptr<NoteSession>& session,
      const std::vector<std::shared_ptr<EditorBridgeController>>& editors);
  void changeNoteLock(NoteLockRun& run, const std::string& noteId);
  bool isSettled(const std::shared_ptr<NoteSession>& session);

  template <class Handler, class... Args>
  static void walk(const Observers<Handler>& live, const Args&... args);

  // Built before anything else of the environment, and outlives all of it.
  LibraryOperationGate operations_;
  StoppableWork stoppableWork_;
  // Changed through the operations above only; tests set some through AppEnvironmentTestAccess.
  std::shared_ptr<SessionSteps> sessionSteps_;
  std::unique_ptr<OCRScheduler> ocr_;
  std::unique_ptr<LinkUpdater> linkUpdater_;
  std::function<void()> dailyBackupTask_;
  std::stop_source dailyBackupStop_;
  SyncedWriteHold syncedWriteHold_;
  struct SearchPurgeState {
    std::atomic<bool> stop = false;
    std::atomic<bool> running = false;
  };
  std::shared_ptr<SearchPurgeState> searchPurge_ = std::make_shared<SearchPurgeState>();
  std::optional<std::string> dailyBackupFailure_;
  bool syncClosed_ = false;
  bool editsFrozen_ = false;
  std::optional<std::optional<RecentNotesFile>> publishedRecentNotes_;
  // Dates every snapshot the recorders take.
  std::function<Timestamp()> snapshotNow_;
  std::vector<std::function<void()>> noteLockStateHandlers_;
  std::function<bool()> voiceCaptureBusy_;
  std::set<std::string> unrecordedOpens_;
  std::set<std::string> capturesAwaitingAWindow_;
  std::set<std::string> captureWindows_;
  // What the last journal replay and recovery run left.
  std::vector<std::filesystem::path> journalsMovedAsideAtLaunch_;
  std::map<std::string, std::vector<std::string>> variantQuarantineFiles_;
  bool allowSealedJournalMoveAside_ = false;
  std::set<std::string> keyUnavailableJournalFiles_;
  std::vector<std::string> variantRetryNoteIDs_;
  std::vector<std::string> markerMoveNames_;
  bool journalRecoveryUncommitted_ = false;
  std::set<std::string> existingReplayFailureIDs_;
  std::vector<JournalRecoveryCoordinator::Single> recoveredSingleJournals_;
  std::vector<JournalRecoveryCoordinator::Variants> recoveredVariantGroups_;
  std::optional<JournalRecoveryCoordinator::KeyState> journalKeyState_;
  Inputs inputs_;
  AppPaths paths_;
  AppDatabase database_;
  std::shared_ptr<ChangeNotifier> notifier_;
  NoteStore store_;
  SyncLaunchPolicy syncPolicy_;
  std::optional<std::filesystem::path> shareContainer_;
  MainExecutor& main_;
  Clock& clock_;
  std::string vaultAccount_;
  std::unique_ptr<NoteVault> vault_;
  std::unique_ptr<LockedAttachmentMemory> lockedAttachments_;
  std::unique_ptr<AppLock> appLock_;
  std::unique_ptr<AppearanceController> appearance_;
  ObservationToken observation_;
  std::unique_ptr<RefreshThrottle> observationRefresh_;
  std::vector<LaunchStep> launchSteps_;

  std::unique_ptr<AppSyncController> sync_;
  std::unique_ptr<AppCloudSyncController> cloudSyncStorage_;
  std::unique_ptr<NotificationScheduler> reminders_;
  std::unique_ptr<InertPageRenderer> renderer_;

  std::map<std::string, std::shared_ptr<NoteSession>> sessions_;
  std::map<const NoteSession*, std::shared_ptr<SnapshotRecorder>> recorders_;
  std::set<const NoteSession*> keyedSessions_;
  std::map<const NoteSession*, NoteSession::ListenerToken> conflictListeners_;
  std::map<const NoteSession*, NoteSession::ListenerToken> activityListeners_;
  std::map<const void*, std::set<std::string>> openNoteIdsByWindow_;
  std::int64_t nextObserverId_ = 0;
  Observers<ConflictHandler> conflictCopyObservers_;
  std::vector<std::string> pendingConflictCopies_;
  Observers<TagRenameHandler> tagRenameObservers_;
  std::set<std::string> unsavedOrphansLogged_;
  std::vector<std::weak_ptr<EditorBridgeController>> editors_;
  std::int64_t externalChangeCallCount_ = 0;
  std::optional<CaptureInbox> shareInbox_;
  VoiceRecordingLaunchStep voiceRecordings_;
  // Listeners and posted tasks that outlive the environment find this expired.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
  // Last, so that a copy still running ends before anything it reads is taken down.
  std::unique_ptr<ThreadWorker> ownCopyWorker_;
};

}  // namespace kivo

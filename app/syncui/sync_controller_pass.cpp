// One sync pass: the first sync's backup, the notes key a recovered edit waits for, the engine's
// run and the status texts it leaves.

#include <malloc.h>

#include <algorithm>
#include <future>
#include <set>
#include <typeinfo>
#include <utility>

#include "backup/backup_error.h"
#include "backuppackage/backup_package.h"
#include "crypto/note_privacy_error.h"
#include "db/note_privacy.h"
#include "environment/background_priority.h"
#include "foundation/durable_file.h"
#include "privacy/locked_note_access.h"
#include "sync/sync_queue.h"
#include "syncapply/sync_materializer.h"
#include "syncui/sync_controller.h"
#include "syncui/sync_controller_support.h"
#include "syncui/sync_settings_texts.h"
#include "syncui/vault_unlock.h"

namespace kivo {

using namespace sync_controller_support;
namespace t = sync_settings_texts;
namespace fs = std::filesystem;

namespace {

// Enough for a first push of a million notes; a pass that still uploads then leaves the rest to
// the next.
constexpr int kMaxRunsPerPass = 500;

// The sentence for a first sync's backup that failed with `cause`, and whether a later pass may
// succeed by itself.
std::pair<std::string, bool> firstSyncBackupSentence(const std::exception_ptr& cause) {
  const std::string failed = "The backup before the first sync could not be written";
  if (SyncController::diskFull(cause))
    return {failed + ": the disk is full. Free some space; sync starts once the backup is written.",
            false};
  try {
    std::rethrow_exception(cause);
  } catch (const BackupError& e) {
    using K = BackupError::Kind;
    return {failed + ". " + e.what(), e.kind() == K::pendingEdits || e.kind() == K::pendingFiles};
  } catch (const FileError& e) {
    return {failed + " (" + e.what() +
                "). Check that the library's Backups folder can be written; sync starts once the "
                "backup is written.",
            false};
  } catch (const std::exception& e) {
    return {failed + " (" + e.what() + ").", false};
  } catch (...) {
    return {failed + ".", false};
  }
}

}  // namespace

FirstSyncBackupError::FirstSyncBackupError(const std::exception_ptr& cause)
    : FirstSyncBackupError(firstSyncBackupSentence(cause), SyncController::describeForLog(cause)) {}

void SyncController::backUpBeforeFirstSync() {
  const std::string key = namespace_ + ".firstSyncBackup";
  const fs::path backups = environment_.paths().backupsURL();
  const auto made =
      onMain([&] { return services_.defaults ? services_.defaults->string(key) : std::nullopt; });
  if (made && LibraryBackup::isManagedBackupName(*made) && pathExistsNoFollow(backups / *made)) {
    syncLog().info("the first sync's backup was made before: " + *made);
    setFirstSyncBackupOwed(false);
    return;
  }
  auto stop = std::make_shared<std::stop_source>();
  onMain([&] {
    if (stopping_ || quiesceDepth != 0 || environment_.syncClosed()) throw Cancelled();
    backupStop_ = stop;
  });
  const auto forget = [&]() noexcept {
    try {
      onMain([&] {
        if (backupStop_ == stop) backupStop_.reset();
      });
    } catch (...) {
      // The controller ended meanwhile.
    }
  };
  fs::path url;
  try {
    url = services_.firstSyncBackup
              ? services_.firstSyncBackup(environment_, stop->get_token())
              : BackupPackage(LibraryBackup{environment_.database(), environment_.paths()})
                    .createRolling(stop->get_token());
  } catch (const Cancelled&) {
    forget();
    throw;
  } catch (...) {
    forget();
    throw FirstSyncBackupError(std::current_exception());
  }
  forget();
  // What staging and checking a large library held goes back to the system before the engine
  // runs.
  ::malloc_trim(0);
  syncLog().notice("the first sync's backup is written: " + url.filename().string());
  onMain([&] {
    if (!services_.defaults) return;
    try {
      services_.defaults->set(key, url.filename().string());
    } catch (const FileError& error) {
      // The next pass then writes another one.
      syncLog().error(std::string("the first sync's backup is not remembered: ") + error.what());
    }
  });
  setFirstSyncBackupOwed(false);
}

bool SyncController::firstSyncBackupOwed() {
  return onMain([&] {
    return firstSyncBackupOwed_ ||
           (services_.defaults &&
            services_.defaults->boolean(namespace_ + ".firstSyncBackupOwed").value_or(false));
  });
}

void SyncController::setFirstSyncBackupOwed(bool owed) {
  onMain([&] {
    firstSyncBackupOwed_ = owed;
    if (!services_.defaults) return;
    try {
      if (owed)
        services_.defaults->set(namespace_ + ".firstSyncBackupOwed", true);
      else
        services_.defaults->remove(namespace_ + ".firstSyncBackupOwed");
    } catch (const FileError& error) {
      // Kept for this run alone: preferences that cannot be written do not stop sync.
      syncLog().error(std::string("whether the first sync's backup is owed is not remembered: ") +
                      error.what());
    }
  });
}

// The first sync's backup written on a thread of its own beside the engine's run: it reads the
// library in a snapshot of its own, the pushes change nothing it holds, and every write of the
// run's applies waits until it is written. Owed until then, so that a pass that ends first, or a
// launch after a kill, writes it before anything pulled is applied.
class SyncController::FirstSyncBackupRun {
 public:
  explicit FirstSyncBackupRun(SyncController& controller)
      : controller_(controller), hold_(controller.environment_.syncedWriteHold()) {
    controller.setFirstSyncBackupOwed(true);
    hold_.hold();
    written_ = std::async(std::launch::async, [this] {
      // Reading and checking every note beside the push: the push goes first.
      lowerThisThreadsPriority();
      try {
        controller_.backUpBeforeFirstSync();
      } catch (...) {
        hold_.refuse();
        throw;
      }
      hold_.open();
    });
  }
  ~FirstSyncBackupRun() {
    if (written_.valid()) written_.wait();
    hold_.open();
  }
  FirstSyncBackupRun(const FirstSyncBackupRun&) = delete;
  FirstSyncBackupRun& operator=(const FirstSyncBackupRun&) = delete;

  // Waits for the backup; its error is the pass's.
  void finish() {
    if (written_.valid()) written_.get();
  }

 private:
  SyncController& controller_;
  SyncedWriteHold& hold_;
  std::future<void> written_;
};

std::vector<std::string> SyncController::heldTexts(
    const AppDatabase& database, const std::vector<SyncHeldEntity>& held,
    const std::vector<SyncHeldEntity>& sentOver,
    const std::vector<SyncUnfinishedTransition>& unfinished,
    const std::vector<SyncHeldEntity>& waitingForPassword) {
  if (held.empty() && sentOver.empty() && unfinished.empty() && waitingForPassword.empty())
    return {};
  return database.read([&](Connection& c) {
    const auto quoted = [](const std::string& title) {
      return "\u201C" + (title.empty() ? std::string("Untitled") : title) + "\u201D";
    };
    const auto noteName = [&](const std::string& noteId) -> std::optional<std::string> {
      auto row = c.prepare("SELECT title,isLocked FROM note WHERE id=?");
      row.bindAll(noteId);
      if (!row.step()) return std::nullopt;
      if (row.column<bool>("isLocked")) return "A locked note";
      return quoted(row.column<std::string>("title"));
    };
    const auto subjectOf = [&](const SyncHeldEntity& entity) {
      std::string subject;
      switch (entity.entityType) {
        case SyncEntityType::note:
          // As this library has the note, else as the pulled version names it.
          if (const auto name = noteName(entity.entityId))
            subject = *name;
          else if (entity.title)
            subject = quoted(*entity.title);
          else
            subject = "A note from another device";
          break;
        case SyncEntityType::attachment: {
          const auto noteId =
              c.selectOne<std::string>("SELECT noteId FROM attachment WHERE id=?", entity.entityId);
          const auto name = noteId ? noteName(*noteId) : std::nullopt;
          subject = name ? "An attachment of " + *name : "An attachment";
          break;
        }
        case SyncEntityType::tagPreference:
          subject = "A tag\u2019s settings";
          break;
        case SyncEntityType::setting:
          subject = "A setting";
          break;
        case SyncEntityType::externalRef:
          subject = "An import link";
          break;
        case SyncEntityType::keyBundle:
          subject = "The notes password";
          break;
      }
      return subject;
    };
    std::vector<std::string> lines;
    // One line per item, by its first cause: a pass that moves nothing over an item held for its
    // own cause adds nothing to that cause.
    std::set<std::pair<SyncEntityType, std::string>> named;
    for (const SyncHeldEntity& entity : held) {
      if (!named.emplace(entity.entityType, entity.entityId).second) continue;
      const std::string subject = subjectOf(entity);
      const char* why = t::kHeldUnreadable;
      if (failedItsCheck(entity))
        why = t::kHeldNotesPasswordCheck;
      else if (entity.reason == SyncHeldEntity::Reason::olderVersion)
        why = t::kHeldOlderVersion;
      else if (entity.reason == SyncHeldEntity::Reason::collision)
        why = t::kHeldCollision;
      else if (entity.reason == SyncHeldEntity::Reason::otherNotesKey)
        why = t::kHeldOtherNotesKey;
      else if (entity.reason == SyncHeldEntity::Reason::otherNotesPassword)
        why = t::kHeldOtherNotesPassword;
      else if (entity.reason == SyncHeldEntity::Reason::unmoved)
        why = t::kHeldUnmoved;
      else if (entity.reason == SyncHeldEntity::Reason::waitsForAnother)
        why = t::kHeldWaitsForAnother;
      else if (entity.reason == SyncHeldEntity::Reason::waitsForPictureGone)
        why = t::kHeldWaitsForPictureGone;
      lines.push_back(subject + why);
    }
    for (const SyncHeldEntity& entity : sentOver)
      lines.push_back(subjectOf(entity) +
                      (entity.reason == SyncHeldEntity::Reason::olderVersion ? t::kSentOverOlder
                       : entity.reason == SyncHeldEntity::Reason::waitsForAnother
                           ? t::kSentOverWaiting
                           : t::kSentOverUnreadable));
    for (const SyncUnfinishedTransition& transition : unfinished) {
      using Cause = SyncUnfinishedTransition::Cause;
      const char* what = t::kWaitsForWork;
      if (transition.cause == Cause::unsavedEdits)
        what = t::kWaitsForEdits;
      else if (transition.cause == Cause::diskFull)
        what = t::kWaitsForSpace;
      else if (transition.cause == Cause::backupsUnwritable)
        what = t::kWaitsForBackups;
      lines.push_back(noteName(transition.noteId).value_or("A note") +
                      (transition.locking ? t::kLockWaits : t::kUnlockWaits) + what);
    }
    for (const SyncHeldEntity& entity : waitingForPassword)
      lines.push_back((entity.entityType == SyncEntityType::keyBundle ? t::kPasswordChangeWaits
                                                                      : subjectOf(entity)) +
                      t::kWaitsForNotePassword);
    return lines;
  });
}

std::vector<SyncHeldEntity> SyncController::waitingForNotePasswordOf(const AppDatabase& database) {
  return database.read([](Connection& c) {
    std::vector<SyncHeldEntity> out;
    auto rows = c.prepare(
        "SELECT entityType,entityId FROM sync_inbox WHERE waitingForUnlock=1 GROUP BY "
        "entityType,entityId ORDER BY MIN(sequence)");
    while (rows.step()) {
      const auto type = SyncWire::entityType(rows.columnText(0));
      if (!type) continue;
      SyncHeldEntity entity;
      entity.entityType = *type;
      entity.entityId = rows.columnText(1);
      out.push_back(std::move(entity));
    }
    return out;
  });
}

std::string SyncController::summaryText(std::int64_t waitingForUnlock, std::int64_t pendingUploads,
                                        std::int64_t pendingDownloads,
                                        std::int64_t unavailableAttachments,
                                        std::int64_t deferredConflicts) {
  std::optional<std::string> merges;
  if (deferredConflicts == 1)
    merges = "1 edit waiting to merge";
  else if (deferredConflicts > 1)
    merges = std::to_string(deferredConflicts) + " edits waiting to merge";
  std::optional<std::string> attachments;
  if (unavailableAttachments > 0)
    attachments =
        std::to_string(unavailableAttachments) + " attachments are unavailable on this computer";
  std::optional<std::string> main;
  if (waitingForUnlock == 1)
    main = "1 encrypted change needs your note password";
  else if (waitingForUnlock > 1)
    main = std::to_string(waitingForUnlock) + " encrypted changes need your note password";
  else if (pendingUploads > 0 || pendingDownloads > 0)
    main = std::to_string(pendingUploads) + " uploads and " + std::to_string(pendingDownloads) +
           " downloads waiting";
  else if (!merges && !attachments)
    main = t::kUpToDate;
  std::string text;
  for (const auto& part : {main, merges, attachments}) {
    if (!part) continue;
    if (!text.empty()) text += " \u00B7 ";
    text += *part;
  }
  return text;
}

void SyncController::unlockVault(const std::string& password) {
  unlockVaultFromSync(environment_, alive_, password);
}

SyncRunSummary SyncController::runEngine(const std::optional<std::string>& notePassword,
                                         const std::optional<std::string>& newNotePassword) {
  auto engine = onMain([&] {
    if (environment_.syncClosed()) throw Cancelled();
    // Edits still open in editors are committed before the engine writes anything.
    environment_.flushAllSessions();
    environment_.runJournalRecovery();
    if (const auto block = environment_.journalRecoverySyncBlock()) throw *block;
    if (!engine_) throw Cancelled();
    return engine_;
  });
  std::shared_ptr<LockedNoteAccess> access;
  if (notePassword) access = NotePrivacy(environment_.store()).unlock(*notePassword);
  const std::optional<std::string> password = newNotePassword ? newNotePassword : notePassword;
  return engine->run(access, password);
}

void SyncController::runSync(const std::optional<std::string>& notePassword,
                             const std::optional<std::string>& newNotePassword) {
  struct Gate {
    bool paused, ready;
    std::shared_ptr<SyncEngine> engine;
  };
  const Gate gate = onMain([&] { return Gate{paused_, ready_, engine_}; });
  if (gate.paused) return setStatus("Sync paused");
  if (!gate.ready || !gate.engine) return;
  auto store = requireCredentialStore();
  const auto account = store->account();
  if (!account) return;
  // Changes that wait for the notes password cost themselves alone: the pass runs for the rest.
  if (!notePassword && onMain([&] { return passStoppedForNotePassword_; })) return;

  SyncQueue queue(environment_.database());
  std::int64_t unreadable = 0;
  const std::string notReadyYet =
      "The notes key is not available yet. You can move the recovery files aside in Advanced "
      "settings; they will be kept unchanged.";
  const auto moveAsideAndStop = [&] {
    onMain([&] {
      environment_.allowSealedJournalMoveAside();
      environment_.runJournalRecovery();
      passStoppedForNotePassword_ = false;
      assign(waitingForNotePassword_, false, Property::waitingForNotePassword);
      assign(status_, notReadyYet, Property::status);
    });
  };
  // Stops the pass to ask for the notes password, saying whether it came by sync and why.
  const auto askForNotePassword = [&](bool beforeFirstSync, const char* why) {
    const bool arrived = NotePrivacy(environment_.store()).passwordArrivedBySync();
    onMain([&] {
      assign(notePasswordArrivedBySync_, arrived, Property::waitingForNotePassword);
      assign(notePasswordBeforeFirstSync_, beforeFirstSync, Property::waitingForNotePassword);
      passStoppedForNotePassword_ = true;
      assign(waitingForNotePassword_, true, Property::waitingForNotePassword);
      assign(status_, std::string(why), Property::status);
    });
  };
  const bool waitingForKey = onMain([&] {
    environment_.runJournalRecovery();
    return environment_.journalKeyState() ==
           JournalRecoveryCoordinator::KeyState::waitingForSyncKey;
  });
  bool enabled = false;
  if (waitingForKey) {
    if (notePassword) {
      setStatus("Fetching the notes key without changing your notes");
      const auto vault = gate.engine->pendingNoteVault(*notePassword);
      if (!vault) return moveAsideAndStop();
      if (!gate.engine->installNoteVault(*vault))
        return setStatus(
            "The notes key is not available yet. Try again when the other device has synced.");
      unreadable = gate.engine->lockedNoteMismatchCount(*vault);
      unlockVault(*notePassword);
      onMain([&] {
        passStoppedForNotePassword_ = false;
        assign(waitingForNotePassword_, false, Property::waitingForNotePassword);
      });
      if (queue.isEnabled()) {
        return setStatus(unreadable <= 0 ? "A recovery note is saved. Review it in Settings ▸ "
                                           "Advanced, then sync again."
                                         : NotePrivacy::unreadableNotesText(unreadable));
      }
    } else {
      if (gate.engine->remoteNoteVaultMissing()) return moveAsideAndStop();
      return askForNotePassword(false,
                                "A recovered edit needs the notes key from sync. Enter your "
                                "notes password to continue.");
    }
  } else {
    enabled = queue.isEnabled();
  }

  std::optional<FirstSyncBackupRun> backup;
  if (!enabled || firstSyncBackupOwed()) {
    // The first sync of this library: a dated backup of it as it was before.
    syncLog().notice("the first sync begins");
    if (notePassword) unlockVault(*notePassword);
    setStatus("Saving a backup before the first sync");
    const auto engine = onMain([&] {
      if (environment_.syncClosed() || !engine_) throw Cancelled();
      environment_.flushAllSessions();
      return engine_;
    });
    // An attachment a failed pass left staged would make the backup refuse the library on
    // every later pass, so the pass that would settle it never ran.
    engine->finishInterruptedWork();
    backup.emplace(*this);
    enabled = queue.isEnabled();
    if (!enabled && NotePrivacy(environment_.store()).hasPassword() && !notePassword) {
      backup->finish();
      return askForNotePassword(true,
                                "Enter your note password before syncing this protected library");
    }
  }

  setStatus("Syncing your notes");
  onMain([&] { movedNothing_ = false; });
  SyncRunSummary summary;
  try {
    summary = runEngine(notePassword, newNotePassword);
    if (summary.passwordRefreshRequired) {
      const auto password = newNotePassword ? newNotePassword : notePassword;
      if (!password) throw NotePrivacyError(NotePrivacyError::Kind::accessRevoked);
      summary = runEngine(password, password);
    }
    if (!queue.isEnabled() && summary.canSettleBySyncing(queue)) {
      queue.enable(account->keys.accountID);
      summary = runEngine(notePassword, newNotePassword);
    }
    // A large library's uploads take many of the engine's bounded runs: each follows the one
    // before within the pass instead of waiting seconds for the scheduler's next pass.
    for (int run = 1; run < kMaxRunsPerPass && summary.pendingUploads > 0 && summary.uploaded > 0 &&
                      !summary.passwordRefreshRequired;
         ++run)
      summary = runEngine(notePassword, newNotePassword);
  } catch (...) {
    // A run its refused writes ended fails as the backup did.
    if (backup) backup->finish();
    throw;
  }
  if (backup) backup->finish();

  // What the engine's batches and pages held goes back to the system, not only to the heap.
  if (summary.downloaded > 0 || summary.uploaded > 0 || summary.applied > 0) ::malloc_trim(0);

  std::vector<SyncHeldEntity> waiting = summary.held;
  waiting.insert(waiting.end(), summary.unmoved.begin(), summary.unmoved.end());
  const std::vector<std::string> held =
      heldTexts(environment_.database(), waiting, summary.sentOver, summary.unfinishedTransitions,
                summary.waitingForUnlock > 0 ? waitingForNotePasswordOf(environment_.database())
                                             : std::vector<SyncHeldEntity>{});
  const std::vector<HeldItem> items = heldItemsOf(environment_.database(), summary.held);
  const bool arrived = NotePrivacy(environment_.store()).passwordArrivedBySync();
  onMain([&] {
    if (items != heldItems_) {
      heldItems_ = items;
      observers_.notify(Property::heldChanges);
    }
    assign(heldChanges_, held, Property::heldChanges);
    // The rest synced; the notes password that waits has the separate library as its way out.
    differentVaultsHeld_ = std::any_of(summary.held.begin(), summary.held.end(), [](const auto& e) {
      return e.reason == SyncHeldEntity::Reason::otherNotesKey;
    });
    if (differentVaultsHeld_) {
      assign(needsSeparateLibrary_, true, Property::needsSeparateLibrary);
      assign(errorMessage_, std::optional<std::string>(t::kDifferentVaults),
             Property::errorMessage);
    }
    movedNothing_ = summary.movedNothing;
    shouldContinueSoon_ = (summary.pendingUploads > 0 || summary.pendingDownloads > 0) &&
                          (summary.uploaded > 0 || summary.downloaded > 0 || summary.applied > 0);
    assign(lastSync_, std::optional<Timestamp>(environment_.clock().now()), Property::lastSync);
    assign(notePasswordBeforeFirstSync_, false, Property::waitingForNotePassword);
    assign(notePasswordArrivedBySync_, arrived, Property::waitingForNotePassword);
    passStoppedForNotePassword_ = false;
    // What waits for a notes password to be typed keeps Protected Note Changes shown too.
    assign(waitingForNotePassword_,
           summary.waitingForUnlock > 0 ||
               std::any_of(summary.held.begin(), summary.held.end(), waitsForNotesPassword),
           Property::waitingForNotePassword);
    std::string text =
        summaryText(summary.waitingForUnlock, summary.pendingUploads, summary.pendingDownloads,
                    summary.unavailableAttachments, summary.deferredConflicts);
    if (unreadable > 0) text += " " + NotePrivacy::unreadableNotesText(unreadable);
    assign(status_, std::move(text), Property::status);
    // A pull of many notes leaves large segments in the full-text indexes: merged once it ends.
    if (summary.applied > 0 && summary.pendingDownloads == 0)
      environment_.purgeSearchIndexWhenOwed();
  });
  // The pass is done: a device list that cannot be refreshed now is refreshed by the next one.
  try {
    fetchDevices();
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& error) {
    syncLog().notice("the device list was not refreshed after sync: " +
                     describeForLog(std::current_exception()));
  }
}

}  // namespace kivo

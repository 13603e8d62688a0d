/*
 * Drives backing up and restoring a note library for one window as a state machine held in phase_.
 * Both flows start at idle, pass through choosing while a file panel is open, and hand the slow
 * work to a detached thread that posts its outcome back to the main executor. The worker gets
 * copies or references that do not depend on the model, and the posted answer checks life_ before
 * it touches the model again. setPhase ties the library operation gate to the phase, so a flow
 * must end in idle, through dismiss or a cancelled panel, to release it. A restore additionally
 * freezes edits at its start and thaws them at its end, even if the window has gone by then.
 */
#include "backupui/backup_model.h"

#include <malloc.h>
#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <ctime>
#include <system_error>
#include <thread>

#include "backup/backup_error.h"
#include "backuppackage/backup_leftovers.h"
#include "db/connection.h"
#include "environment/app_environment.h"
#include "foundation/durable_file.h"
#include "foundation/error.h"

namespace kivo {
namespace fs = std::filesystem;

namespace {

// Just 1 takes the singular: 0 gives "0 notes", 1 gives "1 note". The plural is a plain "s", so
// the word passed in must form its plural that way.
std::string counted(std::int64_t count, const std::string& word) {
  return std::to_string(count) + " " + word + (count == 1 ? "" : "s");
}

// An abbreviated date and a short time in the user's locale and time zone.
std::string localDateTime(Timestamp date) {
  // ICU hands over ownership of the formatter and returns null when it cannot build one; the fixed
  // timestamp format is the fallback then.
  std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createDateTimeInstance(
      icu::DateFormat::kMedium, icu::DateFormat::kShort, icu::Locale::getDefault()));
  if (!format) return formatTimestamp(date);
  // ICU dates are milliseconds since the epoch held in a double, hence the conversion from the
  // clock's own unit.
  const double millis = static_cast<double>(
      std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count());
  icu::UnicodeString text;
  format->format(millis, text);
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace

// Rethrows the stored exception to sort it by type. Handlers are tried in order, so the two
// specific types must stay ahead of std::exception. The flags set here choose the branch in
// finishRestore: cancelled, back to review for passwords, or failed.
BackupFailure BackupFailure::from(std::exception_ptr error) {
  BackupFailure failure;
  try {
    std::rethrow_exception(error);
  } catch (const Cancelled& cancelled) {
    failure.message = cancelled.what();
    failure.isCancellation = true;
  } catch (const BackupError& backup) {
    failure.message = backup.what();
    failure.needsPasswords = backup.kind() == BackupError::Kind::passwordsRequired;
  } catch (const std::exception& other) {
    failure.message = other.what();
  } catch (...) {
    failure.message = "An unknown error occurred.";
  }
  return failure;
}

// ---- texts

std::string BackupModel::OpenedBackup::summaryText() const {
  // The bracketed part lists just the counts above zero and disappears when there are none, while
  // attachments are named even at zero. A backup of one plain note reads "1 note, 0 attachments,
  // made ...".
  std::string text = counted(summary.noteCount, "note");
  std::vector<std::string> items;
  if (summary.archivedNoteCount > 0)
    items.push_back(std::to_string(summary.archivedNoteCount) + " archived");
  if (summary.trashedNoteCount > 0)
    items.push_back(std::to_string(summary.trashedNoteCount) + " in Trash");
  if (summary.lockedNoteCount > 0)
    items.push_back(std::to_string(summary.lockedNoteCount) + " locked");
  if (!items.empty()) {
    text += " (";
    for (std::size_t i = 0; i < items.size(); ++i) text += (i ? ", " : "") + items[i];
    text += ")";
  }
  text += ", " + counted(summary.attachmentCount, "attachment");
  text += ", made " + localDateTime(summary.createdAt);
  return text;
}

std::optional<std::string> BackupModel::OpenedBackup::missingAttachmentsText() const {
  if (summary.missingAttachmentCount == 0) return std::nullopt;
  return counted(summary.missingAttachmentCount, "attachment file") +
         " were already missing when this backup was made. Their links are kept, the files are "
         "not in the backup.";
}

std::string BackupModel::ReplaceConfirmation::message() const {
  const auto notes = [](std::int64_t count) {
    return count == 1 ? std::string("1 note") : std::to_string(count) + " notes";
  };
  return "All " + notes(currentCount) +
         " in this library, including the Trash, will be deleted and replaced with the " +
         notes(backupCount) +
         " in the backup. A safety backup of your current notes is saved to the Backups folder "
         "first.";
}

std::string BackupModel::RestoreReport::message() const {
  const std::string word = restored == 1 ? "note" : "notes";
  // A replacement leaves out keptExisting, which is worded for merges alone. A merge with restored
  // 1 and keptExisting 4 reads "Added 1 note. 4 already here and stayed as they were."
  if (mode == BackupRestoreMode::replaceAll)
    return "Replaced the library with " + std::to_string(restored) + " " + word +
           " from the backup.";
  return "Added " + std::to_string(restored) + " " + word + ". " + std::to_string(keptExisting) +
         " already here and stayed as they were.";
}

// Like the factories below, starts from a default Phase and fills in the one payload its kind
// uses. Nothing of the previous phase survives, and the defaulted comparison in setPhase sees
// equal phases as equal.
BackupModel::Phase BackupModel::Phase::backedUp(fs::path url) {
  Phase phase = of(Kind::backedUp);
  phase.url = std::move(url);
  return phase;
}
BackupModel::Phase BackupModel::Phase::reading(fs::path url) {
  Phase phase = of(Kind::reading);
  phase.url = std::move(url);
  return phase;
}
BackupModel::Phase BackupModel::Phase::review(OpenedBackup opened) {
  Phase phase = of(Kind::review);
  phase.opened = std::move(opened);
  return phase;
}
BackupModel::Phase BackupModel::Phase::restoring(BackupRestoreMode mode) {
  Phase phase = of(Kind::restoring);
  phase.mode = mode;
  return phase;
}
BackupModel::Phase BackupModel::Phase::restored(RestoreReport report) {
  Phase phase = of(Kind::restored);
  phase.report = std::move(report);
  return phase;
}
BackupModel::Phase BackupModel::Phase::failed(std::string message) {
  Phase phase = of(Kind::failed);
  phase.message = std::move(message);
  return phase;
}

std::string BackupModel::suggestedFileName(Timestamp date) {
  // Seconds are dropped from the name, so two backups within the same minute get the same
  // suggestion.
  const std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::seconds>(date));
  std::tm local{};
  ::localtime_r(&seconds, &local);
  // Digits only: the pattern reads the same whatever the locale or the 12/24-hour setting.
  char stamp[32];
  // The stamp has 16 characters, as in "2026-03-02 09.05", and fits the buffer with its
  // terminator. A dot separates hours and minutes, which keeps a colon out of the file name.
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H.%M", &local);
  return std::string("Kivo Notes Backup ") + stamp + "." + backupExtension;
}

std::optional<Timestamp> BackupModel::lastSnapshotDate(const AppDatabase& database) {
  const auto text = database.read([](Connection& c) {
    // MAX compares the stored text, so the newest date comes out as long as the timestamps sort as
    // text in time order. Over no matching rows it yields NULL instead of a date.
    return c.selectOne<std::string>(
        "SELECT MAX(createdAt) FROM backup_catalog WHERE filename LIKE '%.sqlite'");
  });
  if (!text) return std::nullopt;
  return parseTimestamp(*text);
}

void BackupModel::writeBackupFile(const LibraryBackup& library, const fs::path& destination,
                                  const Writer& write, std::stop_token stop) {
  // Recorded first: the launch after a kill removes what this backup left in the folder.
  BackupLeftovers::recordFolder(
      library.paths, destination.has_parent_path() ? destination.parent_path() : fs::path("."));
  // Lives until the end of the function, so its cleanup also runs when the writer or the rename
  // throws. It must sit beside the destination: a rename is atomic only within one file system.
  PartialBackupFile partial(destination);
  // The writer reads the archive back before it publishes the partial file: that is the check,
  // with no second one that unpacks the whole package to disk.
  write(library, partial.path(), stop);
  // One rename replaces an existing destination only now that the new file checked out.
  fs::rename(partial.path(), destination);
  // Syncing the folder makes the rename itself survive a power loss. A bare file name has an empty
  // parent path, which stands for the current folder.
  fsyncDirectory(destination.parent_path().empty() ? fs::path(".") : destination.parent_path());
}

// ---- the model

BackupModel::BackupModel(AppEnvironment& environment, Options options)
    : environment_(environment), options_(std::move(options)) {
  // Empty work options get their defaults here, so later code calls them unchecked. The panels,
  // didChange and isBlockedElsewhere may stay empty and are tested where they are used.
  if (!options_.restoreRunner) {
    // The runner is copied into a thread that can outlive the model, so it captures the
    // environment's address and not this.
    AppEnvironment* env = &environment_;
    options_.restoreRunner = [env](const LibraryBackup& library, const fs::path& file,
                                   BackupRestoreMode mode,
                                   const std::optional<std::string>& backupPassword,
                                   const std::optional<std::string>& currentPassword,
                                   const std::function<void()>& commit, std::stop_token stop) {
      // The shared_ptr given to the package below has an empty owner: it points at the
      // environment's notifier but never deletes it, so the notifier has to outlive this package.
      BackupPackage package(library);
      // The environment's own channel: the window refreshes through the model anyway.
      package.notifier =
          std::shared_ptr<const ChangeNotifier>(std::shared_ptr<void>(), &env->notifier());
      return package.restore(file, mode, backupPassword, currentPassword, commit, stop);
    };
  }
  if (!options_.now) options_.now = [env = &environment_] { return env->now(); };
  if (!options_.write)
    options_.write = [](const LibraryBackup& library, const fs::path& file, std::stop_token stop) {
      BackupPackage(library).create(file, stop);
    };
  if (!options_.verify)
    options_.verify = [](const LibraryBackup& library, const fs::path& file) {
      return BackupPackage(library).inspect(file);
    };
}

BackupModel::~BackupModel() {
  // The gate stays held on this path. The closure posted by startRestore finds life_ expired and
  // ends the operation itself; ending it here as well would release it twice.
  if (phase_.kind == Phase::Kind::restoring) {
    // The restore goes on without its window; its end thaws the edits and gives the count back.
    runStop_.request_stop();
    return;
  }
  // A backup or a check still running keeps going on its own copies, and its answer is dropped.
  // The gate is given back now because no later code would do it.
  if (holdsGate_) environment_.operations().end();
}

BackupModel::Token BackupModel::observe(std::function<void()> handler) {
  // Tokens count up from 1 and are not reused, so an old token cannot remove a newer observer.
  observers_.emplace_back(++lastToken_, std::move(handler));
  return lastToken_;
}

void BackupModel::stopObserving(Token token) {
  std::erase_if(observers_, [token](const auto& entry) { return entry.first == token; });
}

void BackupModel::notify() {
  // Iterates over a copy because a handler may add or remove observers, which would invalidate
  // iterators into the live list. A handler removed during the round is still called in that
  // round.
  const auto observers = observers_;
  for (const auto& [token, handler] : observers) handler();
}

LibraryBackup BackupModel::library() const {
  return LibraryBackup{environment_.database(), environment_.paths()};
}

void BackupModel::setPhase(Phase phase) {
  // Compared before the move, since phase_ is overwritten next.
  const bool changed = !(phase_ == phase);
  phase_ = std::move(phase);
  // The gate's observers (the menus) read the phase: it is stored first.
  const bool idle = phase_.kind == Phase::Kind::idle;
  // holdsGate_ keeps begin and end paired however many phases lie between. Going idle, choosing,
  // reading, review, idle calls begin once on leaving idle and end once on return.
  if (idle && holdsGate_) {
    holdsGate_ = false;
    environment_.operations().end();
  } else if (!idle && !holdsGate_) {
    holdsGate_ = true;
    environment_.operations().begin();
  }
  if (changed) notify();
}

// Refuses while this model is busy, while any operation holds the shared gate, or while the
// optional callback reports a block. An absent callback blocks nothing.
bool BackupModel::canStart() const {
  if (phase_.kind != Phase::Kind::idle) return false;
  if (environment_.operations().active() >= 1) return false;
  return !(options_.isBlockedElsewhere && options_.isBlockedElsewhere());
}

template <class Result>
void BackupModel::inBackground(std::function<Result()> work, std::function<void(Result)> done) {
  // The worker may finish after quit, when the executor is gone.
  const MainExecutorRef main(environment_.main());
  std::weak_ptr<int> alive = life_;
  std::thread([main, alive, work = std::move(work), done = std::move(done)]() mutable {
    // The work must not throw: an exception leaving a thread's function terminates the process.
    // Both callers therefore catch everything and return the failure as part of their result.
    Result result = work();
    // What the work held of a large library (its archive's index, its manifest's records) is
    // freed by now but stays resident until the allocator is asked to give it back: a check of
    // the chosen backup left it under the restore that follows.
    ::malloc_trim(0);
    // The answer runs on the main thread, where the model is also destroyed, so a model found
    // alive here cannot vanish while done uses it.
    main.post([alive, done = std::move(done), result = std::move(result)]() mutable {
      if (alive.lock()) done(std::move(result));
    });
  }).detach();
}

// ---- backing up

void BackupModel::beginBackup() {
  if (!canStart()) return;
  // Leaving idle before the panel opens takes the gate, so canStart refuses a second flow while
  // the user is still choosing.
  setPhase(Phase::choosing());
  const std::string name = suggestedFileName(options_.now());
  if (!options_.savePanel) return setPhase(Phase::idle());
  std::weak_ptr<int> alive = life_;
  options_.savePanel(name, [this, alive](std::optional<fs::path> url) {
    // The panel may answer after the window has closed; this test has to come before any use of
    // the model.
    if (!alive.lock()) return;
    if (!url) return setPhase(Phase::idle());
    runBackup(*url);
  });
}

void BackupModel::runBackup(const fs::path& destination) {
  // Text still in open editors is written to the database first, so that the backup contains it.
  // If some could not be saved, the flow fails here and does not write a backup that lacks it.
  environment_.flushAllSessions();
  if (!environment_.noteIdsWithUnsavedText().empty())
    return setPhase(Phase::failed(BackupError(BackupError::Kind::pendingEdits).what()));
  setPhase(Phase::backingUp());
  using Outcome = std::optional<BackupFailure>;
  // Only quitting stops a backup: it ends within moments, leaving nothing of itself.
  std::stop_source stop;
  StoppableWork& work = environment_.stoppableWork();
  const StoppableWork::Id run = work.begin(stop);
  // The worker captures a library handle, the path, the writer and the stop token by value, and
  // work by reference. It never uses the model, which may be gone by then.
  inBackground<Outcome>(
      [library = library(), destination, write = options_.write, stop = stop.get_token(), &work,
       run]() -> Outcome {
        Outcome outcome;
        try {
          writeBackupFile(library, destination, write, stop);
        } catch (...) {
          outcome = BackupFailure::from(std::current_exception());
        }
        // Reached on success and failure alike because the catch above swallows everything.
        // Without it the run would stay registered as unfinished.
        work.end(run);
        return outcome;
      },
      [this, destination](Outcome failure) {
        setPhase(failure ? Phase::failed(failure->message) : Phase::backedUp(destination));
      });
}

// ---- restoring

void BackupModel::beginRestore() {
  if (!canStart()) return;
  // Same order as in beginBackup: the gate is taken before the panel opens, and a missing or
  // cancelled panel gives it back through idle.
  setPhase(Phase::choosing());
  if (!options_.openPanel) return setPhase(Phase::idle());
  std::weak_ptr<int> alive = life_;
  options_.openPanel([this, alive](std::optional<fs::path> url) {
    if (!alive.lock()) return;
    if (!url) return setPhase(Phase::idle());
    readBackup(*url);
  });
}

void BackupModel::readBackup(const fs::path& file) {
  setPhase(Phase::reading(file));
  // Exactly one of the two members is set, so the answer can use the summary once it has ruled out
  // a failure.
  struct Outcome {
    std::optional<BackupSummary> summary;
    std::optional<BackupFailure> failure;
  };
  inBackground<Outcome>(
      [library = library(), file, verify = options_.verify]() -> Outcome {
        try {
          return {verify(library, file), std::nullopt};
        } catch (...) {
          return {std::nullopt, BackupFailure::from(std::current_exception())};
        }
      },
      [this, file](Outcome outcome) {
        if (outcome.failure) return setPhase(Phase::failed(outcome.failure->message));
        // Clears the choices and passwords of an earlier review before the new one is shown, so
        // observers of the review phase see fresh fields.
        setMode(BackupRestoreMode::merge);
        assign(needsPasswords_, false);
        setBackupPassword({});
        setCurrentPassword({});
        setPhase(Phase::review(OpenedBackup{file, *outcome.summary}));
      });
}

void BackupModel::restore() {
  if (phase_.kind != Phase::Kind::review || !phase_.opened) return;
  // Replacing takes two steps: this call stores the question and stays in review, and
  // confirmReplace does the start. A merge starts at once.
  if (mode_ == BackupRestoreMode::replaceAll) {
    std::int64_t current = 0;
    try {
      current = environment_.database()
                    .read([](Connection& c) {
                      return c.selectOne<std::int64_t>(
                          "SELECT COUNT(*) FROM note WHERE deletedAt IS NULL");
                    })
                    .value_or(0);
    } catch (const std::exception&) {
      // The count feeds the wording of the question alone, so a read error does not end the flow.
      current = 0;
    }
    setConfirmation(ReplaceConfirmation{current, phase_.opened->summary.noteCount});
    return;
  }
  startRestore(*phase_.opened, BackupRestoreMode::merge);
}

void BackupModel::confirmReplace() {
  // Requires a pending question, so a confirmation that arrives after it was withdrawn or already
  // answered does nothing.
  if (!confirmation_ || phase_.kind != Phase::Kind::review || !phase_.opened) return;
  setConfirmation(std::nullopt);
  startRestore(*phase_.opened, BackupRestoreMode::replaceAll);
}

// Takes the backup by value because callers pass *phase_.opened, which setPhase(restoring) wipes
// while the backup is still needed for the thread and for a return to review.
void BackupModel::startRestore(OpenedBackup backup, BackupRestoreMode mode) {
  if (phase_.kind != Phase::Kind::review) return;
  setConfirmation(std::nullopt);
  // Freezing comes before flushing: otherwise text typed between the two could be missed. From
  // here each path has to thaw again, the early return below included.
  environment_.freezeEdits();
  environment_.flushAllSessions();
  if (!environment_.noteIdsWithUnsavedText().empty()) {
    environment_.thawEdits();
    return setPhase(Phase::failed(BackupError(BackupError::Kind::pendingEdits).what()));
  }
  setPhase(Phase::restoring(mode));
  // Re-armed before the thread starts; a value left true by the previous restore would make
  // cancelRestore ignore the user.
  commitFlag_->setValue(false);
  assign(cancelOffered_, true);
  // An empty field means no password was given. The copies let finishRestore clear the fields
  // without affecting the runner.
  const auto backupPassword =
      backupPassword_.empty() ? std::nullopt : std::optional<std::string>(backupPassword_);
  const auto currentPassword =
      currentPassword_.empty() ? std::nullopt : std::optional<std::string>(currentPassword_);

  // A requested stop cannot be withdrawn, so each run needs a new source.
  runStop_ = std::stop_source();
  // Quitting stops it too, and waits for its rollback.
  StoppableWork& work = environment_.stoppableWork();
  const StoppableWork::Id run = work.begin(runStop_);
  const MainExecutorRef main(environment_.main());
  AppEnvironment& environment = environment_;
  std::weak_ptr<int> alive = life_;
  std::shared_ptr<CommitFlag> flag = commitFlag_;
  // Called on the worker. The flag changes immediately, while hiding Cancel waits for the main
  // thread; a click in between is caught by cancelRestore reading the flag.
  std::function<void()> commit = [main, alive, flag, this] {
    flag->setValue(true);
    main.post([alive, this] {
      if (alive.lock()) assign(cancelOffered_, false);
    });
  };
  std::thread([main, &environment, alive, this, library = library(), backup, mode, backupPassword,
               currentPassword, commit = std::move(commit), runner = options_.restoreRunner,
               stop = runStop_.get_token(), &work, run] {
    std::optional<BackupRestoreResult> result;
    std::optional<BackupFailure> failure;
    try {
      result = runner(library, backup.url, mode, backupPassword, currentPassword, commit, stop);
    } catch (...) {
      failure = BackupFailure::from(std::current_exception());
    }
    work.end(run);
    // The outcome goes to finishRestore or, without a model, to the three calls below. One of the
    // two must run, or edits stay frozen and the gate stays taken.
    main.post([&environment, alive, this, result, failure, backup, mode] {
      if (alive.lock()) return finishRestore(result, failure, backup, mode);
      // The window went during the restore: what its model would have ended, ends here.
      environment.libraryDidChange();
      environment.thawEdits();
      environment.operations().end();
    });
  }).detach();
}

void BackupModel::cancelRestore() {
  // Requests a stop and leaves the phase alone: it remains restoring until the runner ends with
  // Cancelled and finishRestore moves on.
  if (phase_.kind != Phase::Kind::restoring || !cancelOffered_ || commitFlag_->value()) return;
  runStop_.request_stop();
}

void BackupModel::finishRestore(std::optional<BackupRestoreResult> result,
                                std::optional<BackupFailure> failure, const OpenedBackup& backup,
                                BackupRestoreMode mode) {
  // Passwords are dropped whatever the outcome, so a retry after needsPasswords asks for them
  // anew.
  setBackupPassword({});
  setCurrentPassword({});
  assign(cancelOffered_, false);
  const auto didChange = [this] {
    if (options_.didChange) options_.didChange();
  };
  if (result) {
    environment_.libraryDidChange();
    didChange();
    // Comes after the refresh calls, so observers of the restored phase find the library already
    // announced as changed.
    setPhase(Phase::restored(
        RestoreReport{mode, result->restored, result->keptExisting, result->safetyBackup}));
  } else if (failure->isCancellation) {
    didChange();
    setPhase(Phase::cancelled());
  } else if (failure->needsPasswords) {
    // Returns to the same backup in review, with the gate still held, so the user can enter
    // passwords and start again without choosing the file anew.
    assign(needsPasswords_, true);
    setPhase(Phase::review(backup));
  } else {
    environment_.libraryDidChange();
    didChange();
    setPhase(Phase::failed(failure->message));
  }
  // Matches the freeze in startRestore and runs for all four outcomes, after the new phase has
  // been announced.
  environment_.thawEdits();
}

void BackupModel::dismiss() {
  // Work in these phases reports its own end and sets the next phase, so the sheet cannot be
  // dismissed under it.
  if (phase_.kind == Phase::Kind::restoring || phase_.kind == Phase::Kind::backingUp) return;
  setConfirmation(std::nullopt);
  assign(needsPasswords_, false);
  setBackupPassword({});
  setCurrentPassword({});
  // Set last: it releases the gate, and by then the question and the passwords are gone.
  setPhase(Phase::idle());
}

}  // namespace kivo

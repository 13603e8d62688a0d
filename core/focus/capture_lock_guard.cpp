/*
 * Keeps a process-wide registry of running captures by note id and removes a capture's plain files
 * when its note is about to be locked. create() registers a guard, noteWillLock() runs
 * handleLock() on the guards of a note, and handleLock() takes the state from active through
 * stopping to cleaned or cleanupFailed while removeFiles() does the work. The capture's own
 * handlings leave a marker file in the recordings folder when they fail, and recoverInterrupted()
 * reads those markers to finish the removal. handleLock() releases the gate before it touches
 * files, so other threads can ask for the state or wait meanwhile.
 */
#include "focus/capture_lock_guard.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <nlohmann/json.hpp>

#include "crypto/note_privacy_error.h"
#include "db/note.h"
#include "db/store_error.h"
#include "foundation/durable_file.h"
#include "foundation/log.h"
#include "foundation/uuid_text.h"
#include "store/note_store.h"

namespace kivo {
namespace {

const Log& captureLog() { return Log::of("capture"); }

bool startsWith(std::string_view name, std::string_view prefix) {
  return name.substr(0, prefix.size()) == prefix;
}

// The closing dash ends the note id, so the prefix cannot match items of a longer id that begins
// the same way: for note n1 it is ".locking-n1-", which leaves ".locking-n12-" items alone.
std::string lockingPrefix(const std::string& noteId) {
  return std::string(CaptureLockGuard::kLockingPrefix) + noteId + "-";
}

// Only a marker whose rest is a note id in its canonical form names a recording folder: any
// other rest ("..", nothing, a path) would make the recovery empty a folder it does not own.
bool isCanonicalNoteId(std::string_view text) {
  return isUUIDText(text) &&
         std::none_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// Holds the guards of a note in the order they were registered. The shared pointers keep a guard
// alive until unregister() takes it out.
struct Registry {
  std::mutex lock;
  std::map<std::string, std::vector<std::shared_ptr<CaptureLockGuard>>> guards;
};

Registry& registry() {
  // Allocated and not destroyed, so the registry stays usable while other statics are torn down at
  // exit.
  static Registry* shared = new Registry;
  return *shared;
}

}  // namespace

CleanupError::CleanupError(std::exception_ptr cleanup, std::exception_ptr marker)
    : Error(
          "The voice recording could not be removed, and the note of its pending removal could "
          "not be written."),
      cleanup_(std::move(cleanup)),
      marker_(std::move(marker)) {}

// Shared by a handling and the callers that wait for it.
struct CaptureLockGuard::Completion {
  std::mutex lock;
  std::condition_variable condition;
  bool done = false;
  std::exception_ptr error;

  void finish(std::exception_ptr outcome) {
    {
      std::lock_guard guard(lock);
      error = std::move(outcome);
      done = true;
    }
    condition.notify_all();
  }
  void wait() {
    std::unique_lock guard(lock);
    condition.wait(guard, [&] { return done; });
    if (error) std::rethrow_exception(error);
  }
};

CaptureLockGuard::CaptureLockGuard(std::string noteId, std::filesystem::path recording,
                                   const NoteStore& store, bool discardsJournal, OnLock onLock,
                                   std::shared_ptr<CaptureFiles> files)
    : noteId_(std::move(noteId)),
      recording_(std::move(recording)),
      journalDirectory_(store.paths().journalURL()),
      recordingsFolder_(store.paths().recordingsURL()),
      discardsJournal_(discardsJournal),
      database_(store.db()),
      onLock_(std::move(onLock)),
      files_(std::move(files)) {}

std::shared_ptr<CaptureLockGuard> CaptureLockGuard::create(std::string noteId,
                                                           std::filesystem::path recording,
                                                           const NoteStore& store,
                                                           bool discardsJournal, OnLock onLock,
                                                           std::shared_ptr<CaptureFiles> files) {
  NoteStore::requireValidNoteId(noteId);
  std::shared_ptr<CaptureLockGuard> guard(
      new CaptureLockGuard(std::move(noteId), std::move(recording), store, discardsJournal,
                           std::move(onLock), files ? std::move(files) : CaptureFiles::live()));
  store.db().write([&](Connection& connection) {
    auto note = Note::fetchOne(connection, guard->noteId_);
    if (!note || note->deletedAt) throw StoreError::noteNotFound(guard->noteId_);
    if (note->isLocked) throw StoreError::noteLocked(guard->noteId_);
    auto& r = registry();
    std::lock_guard lock(r.lock);
    r.guards[guard->noteId_].push_back(guard);
  });
  return guard;
}

bool CaptureLockGuard::lockStarted() const {
  std::lock_guard gate(gate_);
  return state_ != State::active;
}

bool CaptureLockGuard::isCleaned() const {
  std::lock_guard gate(gate_);
  return state_ == State::cleaned;
}

std::exception_ptr CaptureLockGuard::cleanupError() const {
  std::lock_guard gate(gate_);
  return state_ == State::cleanupFailed ? error_ : nullptr;
}

void CaptureLockGuard::end() {
  bool leave = false;
  {
    std::lock_guard gate(gate_);
    endRequested_ = true;
    // The request and the state change under the same gate, so either this sees cleaned or a
    // running handling that succeeds sees endRequested_; the guard is not left behind between the
    // two.
    leave = state_ == State::active || state_ == State::cleaned;
  }
  if (leave) unregister();
}

void CaptureLockGuard::markDropped() {
  std::lock_guard gate(gate_);
  dropped_ = true;
}

void CaptureLockGuard::completeLockCleanup() {
  database_.write([&](Connection&) { handleLock(true, false); });
}

void CaptureLockGuard::discardDroppedRecording() {
  database_.write([&](Connection&) { handleLock(true, true); });
}

void CaptureLockGuard::noteWillLock(const std::string& noteId) {
  std::vector<std::shared_ptr<CaptureLockGuard>> guards;
  {
    auto& r = registry();
    std::lock_guard lock(r.lock);
    // The copy lets the handlings run without the registry lock, which unregister() takes from
    // inside handleLock(), and keeps the guards alive meanwhile.
    if (auto found = r.guards.find(noteId); found != r.guards.end()) guards = found->second;
  }
  for (const auto& guard : guards) guard->handleLock(false, false);
}

bool CaptureLockGuard::isPendingCleanupMarker(std::string_view name) noexcept {
  return startsWith(name, kPendingCleanupPrefix);
}

std::filesystem::path CaptureLockGuard::markerPath() const {
  return recordingsFolder_ / (std::string(kPendingCleanupPrefix) + noteId_);
}

// The caller needs its own shared pointer to the guard, as noteWillLock() has: erasing the
// registry's may drop the last one, and handleLock() still reads onLock_ afterwards.
void CaptureLockGuard::unregister() {
  auto& r = registry();
  std::lock_guard lock(r.lock);
  auto found = r.guards.find(noteId_);
  if (found == r.guards.end()) return;
  std::erase_if(found->second, [this](const auto& guard) { return guard.get() == this; });
  if (found->second.empty()) r.guards.erase(found);
}

// Runs one handling at a time per guard. A first call and a retry after a failure do the work, a
// call during a running handling waits and ends with the same success or error, and a call after a
// success returns at once. With markerOnFailure false, a failure is thrown without leaving a
// marker.
void CaptureLockGuard::handleLock(bool markerOnFailure, bool recordingOnly) {
  std::shared_ptr<Completion> completion;
  bool first = false;
  bool effectiveRecordingOnly = recordingOnly;
  {
    std::unique_lock gate(gate_);
    switch (state_) {
      case State::cleaned:
        return;
      case State::stopping:
        completion = completion_;
        // The running handling needs the gate to publish its result, so waiting with the gate held
        // would deadlock.
        gate.unlock();
        completion->wait();
        return;
      case State::active:
        first = true;
        break;
      case State::cleanupFailed:
        break;
    }
    completion = std::make_shared<Completion>();
    completion_ = completion;
    state_ = State::stopping;
    error_ = nullptr;
    // Settled under the gate at the start: after markDropped() even completeLockCleanup(), which
    // passes false, leaves the journal alone.
    effectiveRecordingOnly = recordingOnly || dropped_;
  }

  std::exception_ptr outcome;
  try {
    // Runs without the gate, which removeFiles() may lock itself; the stopping state already keeps
    // performWhileActive() from making new writes.
    removeFiles(effectiveRecordingOnly);
  } catch (...) {
    outcome = std::current_exception();
  }
  if (!outcome) {
    try {
      files_->remove(recordingsFolder_, markerPath().filename().string());
    } catch (...) {
      // Usually there is none.
    }
  } else if (markerOnFailure) {
    // The marker's content tells recoverInterrupted() how far to go: a capture that made its note
    // writes "journal", but "recording" once it was dropped.
    const bool journal = discardsJournal_ && !effectiveRecordingOnly;
    try {
      files_->writeDurably(markerPath(), journal ? "journal" : "recording");
    } catch (...) {
      captureLog().error("note " + noteId_ + ": the pending-cleanup marker could not be written");
      outcome = std::make_exception_ptr(CleanupError(outcome, std::current_exception()));
    }
  }

  bool leave = false;
  {
    // The state is published before the waiters are woken, so one that calls in again does not
    // meet this handling's stopping state. The local pointer keeps the completion alive after the
    // reset.
    std::lock_guard gate(gate_);
    state_ = outcome ? State::cleanupFailed : State::cleaned;
    error_ = outcome;
    completion_.reset();
    leave = endRequested_ && !outcome;
  }
  completion->finish(outcome);
  if (leave) unregister();
  // Also called when the removal failed, since the capture's writes are refused from then on; a
  // retry does not call it again. Neither the gate nor the registry lock is held here.
  if (first && onLock_) onLock_();
  if (outcome) std::rethrow_exception(outcome);
}

void CaptureLockGuard::removeFiles(bool recordingOnly) {
  if (!discardsJournal_ && !recordingOnly) {
    bool wrote = false;
    {
      std::lock_guard gate(gate_);
      wrote = wroteJournal_;
    }
    // The journal of an existing note must survive the lock; edits still in it stop the lock.
    if (wrote) {
      // Checked before anything is renamed, so a refusal leaves the recording in place. A missing
      // or empty journal file lets the handling go on; a single byte stops it.
      auto size = files_->size(journalDirectory_ / (noteId_ + ".jsonl"));
      if (size && *size > 0) throw NotePrivacyError(NotePrivacyError::Kind::pendingEdits);
    }
  }
  std::vector<std::filesystem::path> items;
  if (files_->exists(recording_)) items.push_back(recording_);
  const std::filesystem::path folder = recording_.parent_path();
  try {
    const std::string leftover = lockingPrefix(noteId_);
    for (const auto& name : files_->list(folder))
      if (startsWith(name, leftover)) items.push_back(folder / name);
  } catch (const FileError&) {
    // No folder, nothing left over in it.
  }
  if (discardsJournal_ && !recordingOnly)
    for (auto& item : journalItems(noteId_, journalDirectory_, *files_))
      items.push_back(std::move(item));
  removeInTwoPhases(noteId_, items, *files_);
}

std::vector<std::filesystem::path> CaptureLockGuard::journalItems(
    const std::string& noteId, const std::filesystem::path& journalDirectory, CaptureFiles& files) {
  const std::string own = noteId + ".";
  const std::string leftover = lockingPrefix(noteId);
  std::vector<std::filesystem::path> items;
  for (const auto& name : files.list(journalDirectory))
    if (startsWith(name, own) || startsWith(name, leftover))
      items.push_back(journalDirectory / name);
  return items;
}

void CaptureLockGuard::removeInTwoPhases(const std::string& noteId,
                                         const std::vector<std::filesystem::path>& items,
                                         CaptureFiles& files) {
  struct SetAside {
    std::filesystem::path folder;
    std::string name;
    std::string lockingName;
  };
  std::vector<SetAside> setAside;
  try {
    // While names are still being changed no content is lost, so a failure here can be undone.
    // Deleting starts after the last rename has worked.
    for (const auto& item : items) {
      SetAside entry{item.parent_path(), item.filename().string(),
                     lockingPrefix(noteId) + newUUIDText()};
      files.rename(entry.folder, entry.name, entry.lockingName);
      setAside.push_back(std::move(entry));
    }
    for (const auto& entry : setAside) files.remove(entry.folder, entry.lockingName);
  } catch (...) {
    for (const auto& entry : setAside) {
      // With three items and a failed second deletion, the first is gone and is passed over, and
      // the other two get their names back if they are still there.
      if (!files.exists(entry.folder / entry.lockingName)) continue;
      try {
        files.rename(entry.folder, entry.lockingName, entry.name);
      } catch (...) {
        // Left set aside: the next removal or the launch deletes it.
      }
    }
    throw;
  }
}

std::size_t CaptureLockGuard::recoverInterrupted(const NoteStore& store,
                                                 const std::filesystem::path& recordingsFolder,
                                                 std::shared_ptr<CaptureFiles> files) {
  if (!files) files = CaptureFiles::live();
  std::exception_ptr firstError;
  auto remember = [&] {
    if (!firstError) firstError = std::current_exception();
  };
  // A folder that cannot be listed is skipped and not remembered as an error. In the pass over the
  // note folders this also skips plain files among the entries.
  auto listed =
      [&](const std::filesystem::path& folder) -> std::optional<std::vector<std::string>> {
    try {
      return files->list(folder);
    } catch (const FileError&) {
      return std::nullopt;
    }
  };

  const std::filesystem::path journal = store.paths().journalURL();
  if (auto names = listed(journal)) {
    for (const auto& name : *names) {
      if (!startsWith(name, kLockingPrefix)) continue;
      try {
        // Deleted whether or not its note was locked in the end: the prefix alone shows that a
        // removal had begun.
        files->remove(journal, name);
      } catch (...) {
        remember();
      }
    }
  }

  if (auto entries = listed(recordingsFolder)) {
    for (const auto& entry : *entries) {
      if (isPendingCleanupMarker(entry)) continue;
      auto children = listed(recordingsFolder / entry);
      if (!children) continue;
      for (const auto& child : *children) {
        if (!startsWith(child, kLockingPrefix)) continue;
        try {
          files->remove(recordingsFolder / entry, child);
        } catch (...) {
          remember();
        }
      }
    }
  }

  std::size_t completed = 0;
  if (auto entries = listed(recordingsFolder)) {
    for (const auto& marker : *entries) {
      if (!isPendingCleanupMarker(marker)) continue;
      const std::string noteId = marker.substr(kPendingCleanupPrefix.size());
      if (!isCanonicalNoteId(noteId)) {
        // The JSON dump escapes control and non-ASCII characters and replaces invalid UTF-8, so an
        // odd file name stays on one log line.
        captureLog().error(
            "a pending-cleanup marker names no note and is left as it is: " +
            nlohmann::json(marker).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));
        continue;
      }
      std::optional<Note> note;
      try {
        note = store.db().read([&](Connection& c) { return Note::fetchOne(c, noteId); });
      } catch (...) {
        remember();
        continue;
      }
      // A missing, deleted or locked note goes on to the removal.
      if (note && !note->deletedAt && !note->isLocked) {
        // The lock never happened; the recording stays for the recording recovery.
        try {
          files->remove(recordingsFolder, marker);
        } catch (...) {
          remember();
        }
        continue;
      }
      const std::filesystem::path folder = recordingsFolder / noteId;
      std::vector<std::filesystem::path> items;
      try {
        if (files->exists(folder))
          for (const auto& name : files->list(folder)) items.push_back(folder / name);
        // An unreadable marker reads as nothing, which differs from "journal", so in doubt the
        // journal files stay.
        if (files->read(recordingsFolder / marker) == std::optional<std::string>("journal"))
          for (auto& item : journalItems(noteId, journal, *files)) items.push_back(std::move(item));
        removeInTwoPhases(noteId, items, *files);
      } catch (...) {
        remember();
        continue;
      }
      try {
        files->removeFolder(folder);
      } catch (...) {
        // Gone already, or something new arrived in it.
      }
      try {
        // The marker goes last: a failure or crash before this point leaves it for the next
        // launch, and a repeated removal takes what remains.
        files->remove(recordingsFolder, marker);
        ++completed;
      } catch (...) {
        remember();
      }
    }
  }
  if (firstError) std::rethrow_exception(firstError);
  return completed;
}

}  // namespace kivo

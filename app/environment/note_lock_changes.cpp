// Locking notes and removing a note's lock while the application runs: open notes are saved,
// their editors cleared and reopened in the new state, and nothing typed is lost.
#include <utility>

#include "backup/library_backup.h"
#include "backuppackage/backup_package.h"
#include "crypto/note_privacy_error.h"
#include "db/note_privacy.h"
#include "environment/app_environment.h"
#include "foundation/log.h"
#include "foundation/text_normalization.h"
#include "vault/note_lock_change_error.h"
#include "vault/privacy_error_code.h"

namespace kivo {

namespace {

const Log& appLog() { return Log::of("app"); }

std::exception_ptr lockChangeError(NoteLockChangeError::Kind kind) {
  return std::make_exception_ptr(NoteLockChangeError(kind));
}

std::exception_ptr accessRevoked() {
  return std::make_exception_ptr(NotePrivacyError(NotePrivacyError::Kind::accessRevoked));
}

// Whether the note's lock committed and only its clean-up is left.
bool lockIsUnfinished(const NoteStore& store, const std::string& noteId) {
  return store.db().read([&](Connection& c) {
    return c.selectOne<std::int64_t>(
                "SELECT EXISTS(SELECT 1 FROM privacy_transition p JOIN note n ON n.id=p.noteId "
                "WHERE p.noteId=? AND p.targetLocked=1 AND n.isLocked=1)",
                noteId)
               .value_or(0) == 1;
  });
}

}  // namespace

// ---- the privacy clean-up

void AppEnvironment::finishPrivacyTransitions(const NoteStore& store) {
  BackupPackage(LibraryBackup{store.db(), store.paths()}).finishPendingTransitions();
}

// ---- the outcome

std::size_t NoteLockOutcome::inTrashCount() const {
  std::size_t count = 0;
  for (const auto& [id, skip] : skipped) count += skip.kind == Skip::Kind::inTrash ? 1 : 0;
  return count;
}

std::size_t NoteLockOutcome::otherSkipCount() const {
  std::size_t count = 0;
  for (const auto& [id, skip] : skipped) {
    count += skip.kind != Skip::Kind::inTrash && skip.kind != Skip::Kind::alreadyLocked ? 1 : 0;
  }
  return count;
}

NoteLockOutcome::Skip NoteLockOutcome::skipReason(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const NoteLockChangeError& e) {
    switch (e.kind()) {
      case NoteLockChangeError::Kind::unsavedText:
        return Skip::of(Skip::Kind::busy);
      case NoteLockChangeError::Kind::notFound:
        return Skip::of(Skip::Kind::notFound);
      case NoteLockChangeError::Kind::alreadyLocked:
        return Skip::of(Skip::Kind::alreadyLocked);
      case NoteLockChangeError::Kind::inTrash:
        return Skip::of(Skip::Kind::inTrash);
      case NoteLockChangeError::Kind::notLocked:
        break;
    }
  } catch (const NotePrivacyError& e) {
    if (e.kind() == NotePrivacyError::Kind::pendingEdits ||
        e.kind() == NotePrivacyError::Kind::pendingAttachments) {
      return Skip::of(Skip::Kind::busy);
    }
  } catch (...) {
  }
  return Skip::failed(privacyErrorCode(error));
}

// ---- the two operations

void AppEnvironment::lockNotes(const std::vector<std::string>& noteIds, NoteLockCompletion done) {
  auto access = vault_->access();
  if (!access) return done({}, accessRevoked());

  NoteLockOutcome outcome;
  std::vector<std::string> candidates;
  try {
    for (const auto& id : noteIds) {
      const std::optional<Note> note = store_.note(id);
      if (!note) {
        outcome.skipped[id] = NoteLockOutcome::Skip::of(NoteLockOutcome::Skip::Kind::notFound);
      } else if (note->isLocked) {
        outcome.skipped[id] = NoteLockOutcome::Skip::of(NoteLockOutcome::Skip::Kind::alreadyLocked);
      } else if (note->location == NoteLocation::trash) {
        outcome.skipped[id] = NoteLockOutcome::Skip::of(NoteLockOutcome::Skip::Kind::inTrash);
      } else {
        candidates.push_back(id);
      }
    }
  } catch (...) {
    return done({}, std::current_exception());
  }

  // Notes whose lock committed while its clean-up had to wait, most often for a backup that
  // holds their plain text: they are locked, and the clean-up runs once more after the batch.
  auto unfinished = std::make_shared<std::vector<std::string>>();
  applyNoteLockChange(
      candidates, std::move(access),
      [this, unfinished](const LockedNoteAccess& access, const std::string& id) {
        try {
          access.lockNote(id);
        } catch (...) {
          if (!lockIsUnfinished(store_, id)) throw;
          unfinished->push_back(id);
        }
      },
      [this, unfinished, candidates, outcome = std::move(outcome),
       done = std::move(done)](NoteLockFailures failures) mutable {
        if (!unfinished->empty()) {
          try {
            finishPrivacyTransitions(store_);
          } catch (...) {
            // The vault's clean-up after the next relock tries again.
            appLog().notice("privacy cleanup after locking notes still pending: " +
                            privacyErrorCode(std::current_exception()));
          }
        }
        for (const auto& id : candidates) {
          auto failure = failures.find(id);
          if (failure == failures.end()) {
            outcome.locked.push_back(id);
            continue;
          }
          outcome.skipped[id] = NoteLockOutcome::skipReason(failure->second);
          appLog().error("lock of note " + id + " failed: " + privacyErrorCode(failure->second));
        }
        done(std::move(outcome), nullptr);
      });
}

void AppEnvironment::removeNoteLock(const std::string& noteId,
                                    std::function<void(std::exception_ptr)> done) {
  auto access = vault_->access();
  if (!access) return done(accessRevoked());
  std::exception_ptr refusal;
  try {
    const std::optional<Note> note = store_.note(noteId);
    if (!note) {
      refusal = lockChangeError(NoteLockChangeError::Kind::notFound);
    } else if (!note->isLocked) {
      refusal = lockChangeError(NoteLockChangeError::Kind::notLocked);
    } else if (note->location == NoteLocation::trash) {
      refusal = lockChangeError(NoteLockChangeError::Kind::inTrash);
    }
  } catch (...) {
    refusal = std::current_exception();
  }
  if (refusal) {
    // The decrypted attachments go whatever the answer.
    lockedAttachments_->removeAll();
    return done(refusal);
  }

  applyNoteLockChange(
      {noteId}, std::move(access),
      [](const LockedNoteAccess& access, const std::string& id) { access.removeLock(id); },
      [this, alive = std::weak_ptr<int>(life_), noteId,
       done = std::move(done)](NoteLockFailures failures) {
        if (alive.lock()) lockedAttachments_->removeAll();
        auto failure = failures.find(noteId);
        if (failure == failures.end()) return done(nullptr);
        appLog().error("removing the lock of note " + noteId +
                       " failed: " + privacyErrorCode(failure->second));
        done(failure->second);
      });
}

// ---- one note after the other

struct AppEnvironment::NoteLockRun {
  std::vector<std::string> noteIds;
  std::shared_ptr<LockedNoteAccess> access;
  NoteLockChange change;
  std::function<void(NoteLockFailures)> done;
  std::size_t next = 0;
  NoteLockFailures failures;
};

void AppEnvironment::applyNoteLockChange(std::vector<std::string> noteIds,
                                         std::shared_ptr<LockedNoteAccess> access,
                                         NoteLockChange change,
                                         std::function<void(NoteLockFailures)> done) {
  auto run = std::make_shared<NoteLockRun>();
  run->noteIds = std::move(noteIds);
  run->access = std::move(access);
  run->change = std::move(change);
  run->done = std::move(done);
  continueNoteLockChange(run);
}

bool AppEnvironment::isSettled(const std::shared_ptr<NoteSession>& session) {
  return flushSession(session) &&
         TextNormalization::isIdentical(session->text(), session->committedText());
}

void AppEnvironment::changeNoteLock(NoteLockRun& run, const std::string& noteId) {
  try {
    run.change(*run.access, noteId);
  } catch (...) {
    run.failures[noteId] = std::current_exception();
  }
  // Told also after a failed change: the note may have changed part of the way.
  const auto handlers = noteLockStateHandlers_;
  for (const auto& handler : handlers) handler();
  updateShareList(/*force=*/false);
}

void AppEnvironment::continueNoteLockChange(const std::shared_ptr<NoteLockRun>& run) {
  while (run->next < run->noteIds.size()) {
    const std::string noteId = run->noteIds[run->next++];
    auto session = existingSession(noteId);
    if (!session) {
      changeNoteLock(*run, noteId);
      continue;
    }
    if (!isSettled(session)) {
      run->failures[noteId] = lockChangeError(NoteLockChangeError::Kind::unsavedText);
      continue;
    }
    const bool keyed = isKeyed(*session);
    std::vector<std::shared_ptr<EditorBridgeController>> editors;
    for (const auto& editor : liveEditors()) {
      if (editor->session() != session) continue;
      if (auto token = editor->textListenerToken()) session->removeListener(*token);
      editor->clearTextListenerToken();
      try {
        session->flush();
      } catch (const std::exception& error) {
        // The test after the waits decides whether the text is safe.
        logNoteFailure(noteId, "flush failed", error, keyed);
      }
      editor->detachSession(session, /*wasKeyed=*/true);
      editors.push_back(editor);
    }
    // Resumes here, or later from the last editor's clear.
    return awaitClears(editors, 0, [this, run, session, editors] {
      finishOpenNoteLockChange(run, session, editors);
    });
  }
  auto done = std::move(run->done);
  done(std::move(run->failures));
}

void AppEnvironment::finishOpenNoteLockChange(
    const std::shared_ptr<NoteLockRun>& run, const std::shared_ptr<NoteSession>& session,
    const std::vector<std::shared_ptr<EditorBridgeController>>& editors) {
  const std::string noteId = session->noteId();
  // Other work ran during the waits: edits may have come in, or the note changed elsewhere.
  if (existingSession(noteId) != session || !isSettled(session)) {
    run->failures[noteId] = lockChangeError(NoteLockChangeError::Kind::unsavedText);
    for (const auto& editor : editors) editor->reopenNote(noteId);
    return continueNoteLockChange(run);
  }
  retireRecorder(*session);
  closeSession(session, /*clean=*/false);
  changeNoteLock(*run, noteId);
  for (const auto& editor : editors) editor->reopenNote(noteId);
  forgetSession(*session);
  session->removeAllListeners();
  continueNoteLockChange(run);
}

}  // namespace kivo

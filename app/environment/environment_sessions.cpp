// The environment's note sessions: one per open note, shared by every window that shows it,
// flushed and recorded for snapshots, and closed with care when their notes are deleted.
#include <algorithm>
#include <exception>
#include <map>
#include <utility>

#include "db/note_privacy.h"
#include "db/store_error.h"
#include "environment/app_environment.h"
#include "environment/link_updater.h"
#include "foundation/log.h"
#include "session/note_store_session_store.h"
#include "store/attachment_sweep.h"
#include "vault/privacy_error_code.h"

namespace kivo {
namespace {

const Log& appLog() { return Log::of("app"); }

}  // namespace

// ---- sessions

std::optional<Note> AppEnvironment::noteOrNothing(const std::string& noteId) const {
  try {
    return store_.note(noteId);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Opens a session and attaches the environment's listeners, but does not enter it in `sessions_`
// or retain the note. `openSession` does both, while `replayJournals` uses the bare session and
// forgets it again.
std::shared_ptr<NoteSession> AppEnvironment::startSession(const std::string& noteId,
                                                          const std::optional<Note>& note) {
  NoteSession::Options options;
  options.noteId = noteId;
  options.journalDirectory = paths_.journalURL();
  options.commitDelay = std::chrono::milliseconds(400);
  options.clock = &clock_;
  options.mainExecutor = &main_;
  bool keyed = false;
  if (note && note->isLocked) {
    const auto access = vault_->access();
    // A locked note opens only through the vault's access, which serves as both key source and
    // store. With the vault closed this throws before any listener or map entry exists, so there
    // is nothing to undo here.
    if (!access) throw StoreError::noteLocked(noteId);
    options.noteKey = access->requireKey();
    options.store = access;
    keyed = true;
  } else {
    options.store = std::make_shared<NoteStoreSessionStore>(store_);
  }
  std::shared_ptr<NoteSession> session = sessionSteps_->open(std::move(options));

  const NoteSession* identity = session.get();
  if (keyed) keyedSessions_.insert(identity);
  // The maps use the session's address as key, so an entry must be erased before the session dies,
  // or a later session at the same address could meet it. The callbacks check `life_` first,
  // because a session can outlast the environment that `this` points to.
  conflictListeners_[identity] = session->addConflictCopyListener(
      [this, alive = std::weak_ptr<int>(life_)](const std::string& copyId) {
        if (alive.lock()) announceConflictCopy(copyId);
      });
  activityListeners_[identity] = session->addActivityListener(
      [this, alive = std::weak_ptr<int>(life_), noteId](const NoteSession::Activity& activity) {
        if (!alive.lock()) return;
        if (linkUpdater_ && linkUpdater_->monitor) {
          linkUpdater_->monitor->sessionActivity(noteId, activity);
        }
        if (ocr_) ocr_->noteActivity(noteId, activity);
      });
  // A conflict copy made while the session was opening came before the listener above was added,
  // so it is announced here.
  if (const auto& copy = session->recoveryConflictCopyId()) announceConflictCopy(*copy);
  return session;
}

std::shared_ptr<NoteSession> AppEnvironment::openSession(const std::string& noteId) {
  if (auto found = sessions_.find(noteId); found != sessions_.end()) return found->second;
  // Keeps the note's files from the sweep from the first moment of opening.
  store_.retention().retain(noteId);
  std::shared_ptr<NoteSession> session;
  try {
    session = startSession(noteId, noteOrNothing(noteId));
  } catch (...) {
    // Each entry in `sessions_` stands for one retain, which `closeSession` or `discardSession`
    // gives back. A failed opening gets no entry, so its retain is returned at once.
    store_.retention().release(noteId);
    throw;
  }
  sessions_[noteId] = session;

  std::shared_ptr<const SnapshotWriting> writer;
  // Snapshots of a keyed session are written through the vault's access, as its text is. Other
  // sessions get a store copy of their own, which the recorder can hold for as long as it lives.
  if (isKeyed(*session) && vault_->access()) {
    writer = vault_->access();
  } else {
    writer = std::make_shared<NoteStore>(store_);
  }
  recorders_[session.get()] =
      SnapshotRecorder::make(session, std::move(writer), clock_, main_, snapshotNow_);
  return session;
}

std::shared_ptr<NoteSession> AppEnvironment::existingSession(const std::string& noteId) const {
  auto found = sessions_.find(noteId);
  return found == sessions_.end() ? nullptr : found->second;
}

// The window pointer is only a key and is never followed. With window A on {n1, n2} and B on {n2},
// A changing to {n1} leaves n2 held by B. Once B reports an empty set, its entry goes and n2 may
// be released.
void AppEnvironment::setOpenNotes(const std::set<std::string>& noteIds, const void* window) {
  if (noteIds.empty()) {
    openNoteIdsByWindow_.erase(window);
  } else {
    openNoteIdsByWindow_[window] = noteIds;
  }
  if (linkUpdater_ && linkUpdater_->monitor) linkUpdater_->monitor->setWatched(openNoteIds());
  releaseUnheldSessions();
}

std::set<std::string> AppEnvironment::openNoteIds() const {
  std::set<std::string> ids;
  for (const auto& [window, notes] : openNoteIdsByWindow_) ids.insert(notes.begin(), notes.end());
  return ids;
}

void AppEnvironment::releaseUnheldSessions() {
  const std::set<std::string> held = openNoteIds();
  // Collected first, because `closeSession` erases from `sessions_` and would break a loop over
  // it. The shared pointers also keep each session alive until its address is out of the other
  // maps.
  std::vector<std::shared_ptr<NoteSession>> candidates;
  for (const auto& [id, session] : sessions_) {
    if (!held.count(id)) candidates.push_back(session);
  }
  for (const auto& session : candidates) {
    if (session->textListenerCount() != 0) continue;  // an editor still shows it
    // A failed flush, or text that still differs from the committed text, leaves the session open
    // with its edits in memory. The next call tries it again.
    if (!flushSession(session)) continue;
    if (session->text() != session->committedText()) continue;
    closeSession(session, /*clean=*/true);
    // The recorder takes its last snapshot here, after the flush, so the snapshot is made once the
    // final text has been committed.
    retireRecorder(*session);
    keyedSessions_.erase(session.get());
    removeEnvironmentListeners(*session);
  }
}

void AppEnvironment::removeEnvironmentListeners(NoteSession& session) {
  for (auto* listeners : {&conflictListeners_, &activityListeners_}) {
    auto found = listeners->find(&session);
    if (found == listeners->end()) continue;
    // Removed from the session too, not just from the map, since someone else may still hold the
    // session and keep using it.
    session.removeListener(found->second);
    listeners->erase(found);
  }
}

// Never lets a flush failure out; true means only that the flush did not throw. Callers about to
// drop a session or a note therefore also compare `text()` with `committedText()`.
bool AppEnvironment::flushSession(const std::shared_ptr<NoteSession>& session) {
  try {
    sessionSteps_->flush(*session);
    return true;
  } catch (const StoreError& error) {
    // A note deleted by another program cannot take its text; that text is kept elsewhere.
    const LogLevel level =
        error.kind() == StoreError::Kind::noteNotFound ? LogLevel::notice : LogLevel::error;
    appLog().write(level, "flush of note " + session->noteId() +
                              " failed: " + privacyErrorCode(std::current_exception()));
    return false;
  } catch (...) {
    appLog().error("flush of note " + session->noteId() +
                   " failed: " + privacyErrorCode(std::current_exception()));
    return false;
  }
}

void AppEnvironment::flushAllSessions() {
  // Flushes from a list of its own, so a listener that opens or closes a session during a flush
  // cannot invalidate the loop.
  std::vector<std::shared_ptr<NoteSession>> open;
  for (const auto& [id, session] : sessions_) open.push_back(session);
  for (const auto& session : open) flushSession(session);
  releaseUnheldSessions();
}

bool AppEnvironment::flushNote(const std::string& noteId) {
  auto session = existingSession(noteId);
  // Without a session there is no text in memory, so nothing is left to save.
  if (!session) return true;
  if (!flushSession(session)) return false;
  return session->text() == session->committedText();
}

// Runs one write of the sync with the open sessions flushed before it and brought back in line
// after it. The operation receives the password envelope as it was before the write. Whether it
// succeeds or throws, the vault, the sessions and the notifier are updated first, and only then
// does its failure reach the caller.
void AppEnvironment::prepareForSyncedNote(
    const std::function<void(const std::optional<CryptoEnvelope>&)>& operation) {
  if (syncClosed_) throw Cancelled();
  flushAllSessions();
  // Taken after the flush, which may have closed sessions nobody holds. A note that cannot be read
  // here gets no entry and its session is left alone below.
  std::map<std::string, bool> lockedBefore;
  for (const auto& [id, session] : sessions_) {
    if (auto note = noteOrNothing(id)) lockedBefore[id] = note->isLocked;
  }
  // An envelope that cannot be read counts as absent. Unreadable both times compares as unchanged,
  // while a read that fails only once looks like a change and refreshes the vault.
  const auto envelope = [this]() -> std::optional<CryptoEnvelope> {
    try {
      return database_.read([](Connection& c) { return NotePrivacy::storedEnvelope(c); });
    } catch (const std::exception& error) {
      appLog().error(std::string("the notes-password envelope is unreadable: ") + error.what());
      return std::nullopt;
    }
  };
  const auto before = envelope();
  std::exception_ptr failure;
  try {
    operation(before);
  } catch (...) {
    failure = std::current_exception();
  }
  // A write that failed half-way may still have changed the envelope or a note.
  if (envelope() != before) {
    try {
      vault_->refreshAfterEnvelopeChange();
    } catch (const std::exception& error) {
      appLog().error(std::string("the cached notes key was not dropped: ") + error.what());
    }
  }
  // Walks the saved map because `discardSession` erases from `sessions_`. A note open as plain
  // (false) that the write locked (true) differs, so its session, still bound to the plain store,
  // is dropped and its editors reopen the note. One whose lock state stayed the same keeps its
  // session.
  for (const auto& [id, wasLocked] : lockedBefore) {
    auto session = existingSession(id);
    if (!session) continue;
    const auto note = noteOrNothing(id);
    if (!note || note->isLocked != wasLocked) discardSession(session);
  }
  notifier_->post();
  if (failure) std::rethrow_exception(failure);
}

std::set<std::string> AppEnvironment::noteIdsWithUnsavedText() const {
  std::set<std::string> ids;
  for (const auto& [id, session] : sessions_) {
    if (session->text() != session->committedText()) ids.insert(id);
  }
  return ids;
}

// Hands the recorder over and forgets it in one step, so a later retire or stop of the same
// session finds none and does nothing.
std::shared_ptr<SnapshotRecorder> AppEnvironment::takeRecorder(const NoteSession& session) {
  auto found = recorders_.find(&session);
  if (found == recorders_.end()) return nullptr;
  auto recorder = std::move(found->second);
  recorders_.erase(found);
  return recorder;
}

void AppEnvironment::retireRecorder(const NoteSession& session) {
  if (auto recorder = takeRecorder(session)) {
    recorder->recordNow();
    recorder->stop();
  }
}

void AppEnvironment::stopRecorder(const NoteSession& session) {
  if (auto recorder = takeRecorder(session)) recorder->stop();
}

void AppEnvironment::closeSession(const std::shared_ptr<NoteSession>& session, bool clean) {
  const std::string noteId = session->noteId();
  auto found = sessions_.find(noteId);
  // Only the registered session may give up the entry. If it was closed already, or the note has
  // since been opened again as another session, erasing and releasing here would take away the
  // newer session's hold on the note's files.
  if (found == sessions_.end() || found->second != session) return;
  sessions_.erase(found);
  store_.retention().release(noteId);
  if (!clean) return;
  // The sweep is a write: a change of focus does not wait for the disk. It leaves a note opened
  // again meanwhile alone, and one it never reached goes with the sweep at the next launch.
  worker().run([store = store_, noteId, now = clock_.now()] {
    AttachmentSweep::sweepNoteAttachments(store, noteId, {}, now);
  });
}

// Drops what the environment keeps under the session's address and must run while the session is
// alive. It leaves `sessions_` and the session's own listener list as they are. A recorder still
// present takes a last snapshot, so callers that want none stop it beforehand.
void AppEnvironment::forgetSession(const NoteSession& session) {
  retireRecorder(session);
  keyedSessions_.erase(&session);
  conflictListeners_.erase(&session);
  activityListeners_.erase(&session);
}

std::vector<std::shared_ptr<EditorBridgeController>> AppEnvironment::liveEditors() {
  std::vector<std::shared_ptr<EditorBridgeController>> live;
  // Editors are held weakly and do not unregister, so the expired ones are cleared out here. The
  // returned pointers keep the rest alive while the caller works through them.
  std::erase_if(editors_, [](const auto& weak) { return weak.expired(); });
  for (const auto& weak : editors_) {
    if (auto editor = weak.lock()) live.push_back(std::move(editor));
  }
  return live;
}

void AppEnvironment::registerEditor(const std::shared_ptr<EditorBridgeController>& editor) {
  editors_.push_back(editor);
}

// The session must already be out of `sessions_`. Otherwise an `openSession` during `reopenNote`
// would return the very session being detached.
void AppEnvironment::detachFromEditors(const std::shared_ptr<NoteSession>& session) {
  const bool keyed = isKeyed(*session);
  for (const auto& editor : liveEditors()) {
    if (editor->session() != session) continue;
    // The listener goes before the page is detached, so the old session can no longer report text
    // changes to this editor.
    if (auto token = editor->textListenerToken()) {
      session->removeListener(*token);
      editor->clearTextListenerToken();
    }
    editor->detachSession(session, keyed);
    editor->reopenNote(session->noteId());
  }
}

// Drops a session without flushing it and without a last snapshot, for a note whose stored state
// no longer fits it. The keyed mark is erased only after the editors are detached, because that
// step asks `isKeyed`.
void AppEnvironment::discardSession(const std::shared_ptr<NoteSession>& session) {
  stopRecorder(*session);
  auto found = sessions_.find(session->noteId());
  if (found != sessions_.end() && found->second == session) {
    sessions_.erase(found);
    store_.retention().release(session->noteId());
  }
  detachFromEditors(session);
  keyedSessions_.erase(session.get());
  conflictListeners_.erase(session.get());
  activityListeners_.erase(session.get());
  session->removeAllListeners();
}

// Saves the session's text apart from its note. False means that nothing was stored and the caller
// must keep the session; a failing save throws instead.
bool AppEnvironment::keepUnsavedText(NoteSession& session) {
  if (session.originallyLocked()) {
    const auto access = vault_->access();
    // Without the key the text stays in memory, quietly, until the vault opens.
    if (!access) return false;
    const BrowserRecoveryResult result = access->saveOrphanedText(
        session.noteId(), session.text(), session.committedStoreRevision(), clock_.now());
    if (result.created) announceConflictCopy(result.note.id);
  } else {
    // The session announces a new note through its own conflict-copy listener.
    (void)session.recoverText(session.text(), session.committedStoreRevision());
  }
  return true;
}

// True means the session may go: there is none, its text is committed, or the text was kept
// elsewhere. On false the text exists only in memory.
bool AppEnvironment::saveUnsavedTextOfDeletedNote(const std::string& noteId) {
  auto session = existingSession(noteId);
  if (!session) return true;
  if (session->text() == session->committedText()) return true;
  try {
    if (!keepUnsavedText(*session)) return false;
    unsavedOrphansLogged_.erase(noteId);
    return true;
  } catch (...) {
    // `insert` reports true only for a new id, so repeated attempts on the same note log once. A
    // successful save clears the mark, and a later failure is logged again.
    if (unsavedOrphansLogged_.insert(noteId).second) {
      appLog().notice("unsaved text of a deleted note stays open until it can be saved: " +
                      privacyErrorCode(std::current_exception()));
    }
    return false;
  }
}

void AppEnvironment::recordNoteOpened(const std::string& noteId) {
  try {
    store_.recordNoteOpened(noteId, clock_.now());
  } catch (const std::exception& error) {
    appLog().error("could not record that note " + noteId + " was opened: " + error.what());
  }
}

void AppEnvironment::cancelCapturedNote(const std::string& noteId) {
  if (auto session = existingSession(noteId)) {
    // Text that is not committed yet keeps the note, since the store could not take it into
    // account when judging whether the capture is untouched.
    if (!flushSession(session) || session->text() != session->committedText()) return;
  }
  try {
    (void)store_.discardUntouchedCapture(noteId, "", clock_.now());
  } catch (const std::exception& error) {
    appLog().error(std::string("could not cancel a captured note: ") + error.what());
  }
}

bool AppEnvironment::noteNeedsUnlock(const std::string& noteId) const {
  const std::optional<Note> note = noteOrNothing(noteId);
  // A note that is missing or cannot be read gives false, so the caller is not led to ask for a
  // password.
  return note && note->isLocked && !vault_->access();
}

// ---- permanent deletes

std::vector<std::string> AppEnvironment::closeSessionsAfter(
    const std::vector<std::string>& ids,
    const std::function<std::vector<std::string>()>& storeStep) {
  // Sessions are looked up before the store step, while their notes still exist. If that step
  // throws, no session has been closed and the editors stay as they were.
  std::vector<std::shared_ptr<NoteSession>> collected;
  for (const auto& id : ids) {
    if (auto session = existingSession(id)) collected.push_back(std::move(session));
  }
  // Text typed into a note that stays must not be lost.
  for (const auto& session : collected) flushSession(session);
  std::vector<std::string> result = storeStep();
  for (const auto& session : collected) {
    try {
      // The store decides which notes are gone, not the list of ids. With ids {a, b} and only a
      // removed, b still has a revision and keeps its session and editors.
      if (store_.revision(session->noteId())) continue;
    } catch (const std::exception& error) {
      appLog().error(std::string("could not check a note after a delete; its session stays: ") +
                     error.what());
      continue;
    }
    stopRecorder(*session);  // a removed note gets no last snapshot
    // Not clean, so no attachment sweep is started for a note that no longer exists.
    closeSession(session, false);
    detachFromEditors(session);
    // The recorder was already taken by `stopRecorder`, so the retire inside this call records
    // nothing.
    forgetSession(*session);
    session->removeAllListeners();
  }
  return result;
}

void AppEnvironment::closeSessionsOfRemovedNotes(const std::vector<std::string>& ids) {
  // The notes are already gone, so the store step is empty and the revision check alone picks the
  // sessions to close.
  closeSessionsAfter(ids, [] { return std::vector<std::string>{}; });
}

void AppEnvironment::deleteNotesPermanently(const std::vector<std::string>& ids) {
  closeSessionsAfter(ids, [&] {
    store_.deletePermanently(ids);
    return std::vector<std::string>{};
  });
}

std::vector<std::string> AppEnvironment::emptyTrash(const std::vector<std::string>& ids) {
  return closeSessionsAfter(ids, [&] { return store_.deleteFromTrash(ids); });
}

}  // namespace kivo

// Changes made by other programs (the command-line tool, the MCP server, a capture, sync), and
// the recent-notes list the capture surfaces read.
#include "environment/app_environment.h"
#include "foundation/log.h"
#include "vault/privacy_error_code.h"

namespace kivo {

namespace {

const Log& appLog() { return Log::of("app"); }

const char* outcomeName(ExternalChangeOutcome::Kind kind) {
  switch (kind) {
    case ExternalChangeOutcome::Kind::conflictCopy:
      return "conflictCopy";
    case ExternalChangeOutcome::Kind::unchanged:
      return "unchanged";
    case ExternalChangeOutcome::Kind::adopted:
      return "adopted";
    case ExternalChangeOutcome::Kind::merged:
      return "merged";
  }
  return "unknown";
}

}  // namespace

void AppEnvironment::libraryDidChange() {
  const auto handlers = noteLockStateHandlers_;
  for (const auto& handler : handlers) handler();
  closeSessionsOfDeletedNotes();
  main_.post([this, alive = std::weak_ptr<int>(life_)] {
    if (alive.lock()) reminders().libraryDidChange();
  });
  updateShareList(/*force=*/false);
  for (const auto& editor : liveEditors()) {
    editor->invalidateNoteTitleIndex();
    editor->sendTagIcons();
  }
  std::vector<std::shared_ptr<NoteSession>> open;
  for (const auto& [id, session] : sessions_) open.push_back(session);
  for (const auto& session : open) {
    if (existingSession(session->noteId()) == session) applyOutsideChange(session);
  }
}

void AppEnvironment::thawEdits() {
  if (!editsFrozen_) return;
  editsFrozen_ = false;
  libraryDidChange();
  for (const auto& editor : liveEditors()) {
    if (!editor->refusedWhileFrozen()) continue;
    editor->setRefusedWhileFrozen(false);
    // A dropped edit must reach the page's eyes even past the limit of unanswered reloads.
    editor->resetReloadsWithoutAck();
    editor->reloadNote("edit refused during a restore");
  }
}

void AppEnvironment::applyOutsideChange(const std::shared_ptr<NoteSession>& session) {
  try {
    const auto revision = store_.revision(session->noteId());
    // A deleted note was dealt with above; an unchanged one is the session's own commit.
    if (!revision || *revision == session->committedStoreRevision()) return;
    ++externalChangeCallCount_;
    const ExternalChangeOutcome outcome = session->libraryDidChange();
    if (outcome.kind != ExternalChangeOutcome::Kind::unchanged) {
      appLog().notice("note " + session->noteId() + ": external change " +
                      outcomeName(outcome.kind));
    }
  } catch (const std::exception& error) {
    logNoteFailure(session->noteId(), "external change failed", error, isKeyed(*session));
  }
}

void AppEnvironment::closeSessionsOfDeletedNotes() {
  std::vector<std::string> candidates;
  for (const auto& [id, session] : sessions_) {
    std::optional<Note> note;
    try {
      note = store_.note(id);
    } catch (const std::exception&) {
      continue;  // unknown: leave the session alone
    }
    if (!note) candidates.push_back(id);
  }
  std::vector<std::string> closing;
  for (const auto& id : candidates) {
    if (saveUnsavedTextOfDeletedNote(id)) closing.push_back(id);
  }
  if (closing.empty()) return;
  appLog().notice(std::to_string(closing.size()) +
                  " open notes were deleted elsewhere; closing their sessions");
  closeSessionsOfRemovedNotes(closing);
}

void AppEnvironment::finishNotePasswordReset() {
  std::vector<std::shared_ptr<NoteSession>> open;
  for (const auto& [id, session] : sessions_) open.push_back(session);
  std::vector<std::string> closing;
  for (const auto& session : open) {
    if (session->originallyLocked() || session->isInvalidated()) continue;
    if (session->text() == session->committedText()) continue;
    if (noteOrNothing(session->noteId())) continue;
    try {
      if (keepUnsavedText(*session)) closing.push_back(session->noteId());
    } catch (...) {
      appLog().error("unsaved text of a removed note was not saved after the reset: " +
                     privacyErrorCode(std::current_exception()));
    }
  }
  try {
    closeSessionsOfRemovedNotes(closing);
  } catch (const std::exception&) {
    // The sessions whose note is gone are closed; nothing else can be done here.
  }
}

// ---- the share list

void AppEnvironment::updateShareList(bool force) {
  if (!shareInbox_ || !shareContainer_) return;
  try {
    std::optional<RecentNotesFile> list =
        RecentNotesFile::recentNotes(store_, appLock_->isEnabled());
    if (!force && publishedRecentNotes_ && *publishedRecentNotes_ == list) return;
    RecentNotesFile::write(list, *shareContainer_);
    publishedRecentNotes_ = std::move(list);
  } catch (...) {
    appLog().error("could not update the share list: " +
                   privacyErrorCode(std::current_exception()));
  }
}

void AppEnvironment::openShareContainer() {
  if (!shareContainer_) return;
  if (!CaptureInbox::probeContainer(*shareContainer_)) {
    appLog().error("sharing is off: the shared capture folder could not be used");
    return;
  }
  shareInbox_ = CaptureInbox::inContainer(*shareContainer_);
  updateShareList(/*force=*/true);
}

}  // namespace kivo

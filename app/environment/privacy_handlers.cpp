// What the running application does when the notes vault relocks or unlocks, when the
// application lock locks or is switched on or off, and when the look changes.
#include <utility>

#include "environment/app_environment.h"

namespace kivo {

void AppEnvironment::installPrivacyHandlers() {
  // Each handler finds `alive` expired once the environment is being torn down.
  const std::weak_ptr<int> alive = life_;

  appearance_->onLookChange = [this, alive](const EditorLook& look) {
    if (!alive.lock()) return;
    for (const auto& editor : liveEditors()) editor->applyLook(look);
  };

  vault_->addWillRelockHandler([this, alive] {
    if (alive.lock()) saveKeyedSessions();
  });
  vault_->addDidRelockHandler([this, alive] {
    if (!alive.lock()) return;
    closeKeyedSessions();
    lockedAttachments_->removeAll();
    refreshReminders();
  });
  vault_->addDidUnlockHandler([this, alive] {
    if (!alive.lock()) return;
    // Journals a crash left in locked notes are committed before any editor shows them.
    replayJournals(/*lockedOnly=*/true);
    for (const auto& editor : liveEditors()) editor->openLockedNoteAfterUnlock();
    refreshReminders();
  });
  // A relock whose caller waits ends only when no page still shows locked text.
  vault_->addRelockBarrier([this, alive](std::function<void()> done) {
    if (!alive.lock()) return done();
    awaitClears(liveEditors(), 0, std::move(done));
  });

  appLock_->onDidLock([this, alive] {
    if (!alive.lock()) return;
    flushAllSessions();
    vault_->relock();
    cancelCapturesWithoutAWindow();
    refreshReminders();
  });
  appLock_->onEnabledChange([this, alive](bool enabled) {
    if (!alive.lock()) return;
    if (enabled) reminders().scrub();
    refreshReminders();
    // With the lock on, the recent-notes list is withheld and its file removed.
    updateShareList(/*force=*/false);
  });
}

void AppEnvironment::saveKeyedSessions() {
  std::vector<std::shared_ptr<NoteSession>> keyed;
  for (const auto& [id, session] : sessions_) {
    if (isKeyed(*session)) keyed.push_back(session);
  }
  for (const auto& session : keyed) flushSession(session);
  for (const auto& session : keyed) {
    // The recorder keeps running; the relock that follows stops it.
    if (auto found = recorders_.find(session.get()); found != recorders_.end()) {
      found->second->recordNow();
    }
  }
}

void AppEnvironment::closeKeyedSessions() {
  std::vector<std::shared_ptr<NoteSession>> keyed;
  for (const auto& [id, session] : sessions_) {
    if (isKeyed(*session)) keyed.push_back(session);
  }
  for (const auto& session : keyed) {
    stopRecorder(*session);  // its snapshot was taken before the key went
    closeSession(session, /*clean=*/false);
    // The editors reopen the note, which now shows as locked.
    detachFromEditors(session);
    forgetSession(*session);
    session->removeAllListeners();
  }
}

void AppEnvironment::cancelCapturesWithoutAWindow() {
  const std::set<std::string> captures = std::exchange(capturesAwaitingAWindow_, {});
  unrecordedOpens_.clear();
  for (const auto& id : captures) cancelCapturedNote(id);
}

void AppEnvironment::refreshReminders() {
  main_.post([this, alive = std::weak_ptr<int>(life_)] {
    if (alive.lock()) reminders().reconcile(/*sweep=*/true);
  });
}

void AppEnvironment::awaitClears(std::vector<std::shared_ptr<EditorBridgeController>> editors,
                                 std::size_t index, std::function<void()> then) {
  if (index >= editors.size()) return then();
  auto editor = editors[index];
  auto resumed = std::make_shared<bool>(false);
  editor->waitUntilCleared([this, alive = std::weak_ptr<int>(life_), editors = std::move(editors),
                            index, then = std::move(then), resumed]() mutable {
    // An editor resumes each waiter once; a second call is ignored.
    if (std::exchange(*resumed, true) || !alive.lock()) return;
    awaitClears(std::move(editors), index + 1, std::move(then));
  });
}

}  // namespace kivo

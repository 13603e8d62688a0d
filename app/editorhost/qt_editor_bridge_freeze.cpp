// Before a window closes or saved state is read: the page stops taking input and says what it
// holds, or whether it holds exactly the session's text.
#include "crypto/digest.h"
#include "editorhost/qt_editor_bridge_controller.h"
#include "foundation/log.h"
#include "foundation/uuid_text.h"

namespace kivo {

// ---- freezing before a window closes

void QtEditorBridgeController::freezeForClose(
    const std::string& noteId, std::function<void(std::optional<FrozenForClose>)> done) {
  // Refused at once, with `done` run before this call returns: a page that is not ready, or shows
  // another note, cannot vouch for this one.
  if (!isEditorReady_ || !isShown(noteId)) {
    if (done) done(std::nullopt);
    return;
  }
  // One freeze is outstanding at a time, so an earlier one ends here with no answer. This has to
  // come before the new barrier is stored: called without a barrier, finishFreeze ends whichever
  // one is current.
  finishFreeze();
  auto barrier = std::make_shared<FreezeBarrier>();
  barrier->requestId = newUUIDText();
  barrier->noteId = noteId;
  barrier->continuation = std::move(done);
  freezeBarrier_ = barrier;
  std::weak_ptr<QtEditorBridgeController> weak = weak_from_this();
  // The barrier owns the timer, so the timer's task holds it only weakly; a strong capture would
  // make the two keep each other alive.
  std::weak_ptr<FreezeBarrier> weakBarrier = barrier;
  barrier->timer = schedule(freezeTimeout_, [weak, weakBarrier] {
    auto self = weak.lock();
    auto held = weakBarrier.lock();
    if (self && held) self->finishFreeze(std::nullopt, held);
  });
  page_->send({HostToEditorMessage::FreezeForClose{barrier->requestId, noteId}},
              [weak, weakBarrier](std::optional<std::string> error) {
                // Success here only means the send did not fail; the page's answer arrives
                // separately through receiveFrozenForClose, and the timer covers its absence.
                if (!error) return;
                Log::of("editor").error("freezeForClose failed: " + *error);
                auto self = weak.lock();
                auto held = weakBarrier.lock();
                if (self && held) self->finishFreeze(std::nullopt, held);
              });
}

void QtEditorBridgeController::receiveFrozenForClose(const FrozenForClose& answer) {
  if (!freezeBarrier_) return;
  std::shared_ptr<FreezeBarrier> barrier = freezeBarrier_;
  if (answer.requestId != barrier->requestId) return;  // an answer to an older request
  if (answer.noteId != barrier->noteId) {
    Log::of("editor").error("frozenForClose for note " + answer.noteId +
                            " answers a question about " + barrier->noteId);
    return finishFreeze(std::nullopt, barrier);
  }
  // An answer that is not ok, or lacks its checksum, counts as no answer.
  if (answer.ok && answer.sha256) return finishFreeze(answer, barrier);
  finishFreeze(std::nullopt, barrier);
}

void QtEditorBridgeController::finishFreeze(std::optional<FrozenForClose> result,
                                            const std::shared_ptr<FreezeBarrier>& barrier) {
  // A caller that names its barrier can end only that one: if freeze A was replaced by B, A's late
  // timeout finds B current and returns. Without a barrier, the current freeze ends.
  if (!freezeBarrier_ || (barrier && barrier != freezeBarrier_)) return;
  // The member is emptied before the continuation runs, so a continuation that starts another
  // freeze does not have it ended here.
  std::shared_ptr<FreezeBarrier> ended = std::exchange(freezeBarrier_, nullptr);
  ended->timer.cancel();
  if (auto continuation = std::exchange(ended->continuation, nullptr))
    continuation(std::move(result));
}

void QtEditorBridgeController::confirmInSync(std::function<void(bool)> done) {
  if (!session_ || !isEditorReady_) return done(true);  // nothing can be out of step
  // With a load or change still unanswered, the page may lag behind the session, so the answer is
  // no without asking.
  if (pendingDeliveries_.count(session_->noteId()) || status_.recoveryError()) return done(false);
  struct Once {
    bool done = false;
    Timer timer;
    std::function<void(bool)> resume;
  };
  auto once = std::make_shared<Once>();
  once->resume = std::move(done);
  std::weak_ptr<NoteSession> captured = session_;
  const std::string noteId = session_->noteId();
  std::weak_ptr<QtEditorBridgeController> weak = weak_from_this();
  const std::string requestId = newUUIDText();
  once->timer = schedule(syncTimeout_, [once, weak, requestId] {
    // The timeout and the page's answer compete; whichever sets the flag first resumes the caller,
    // and the other does nothing.
    if (std::exchange(once->done, true)) return;
    // A page that never answers leaves no question behind.
    if (auto self = weak.lock()) self->checksumRequests_.erase(requestId);
    if (auto resume = std::exchange(once->resume, nullptr)) resume(false);
  });
  checksumRequests_[requestId] = [once, weak, captured, noteId](
                                     std::optional<std::string> pageNoteId,
                                     std::optional<std::string> sha256) {
    if (std::exchange(once->done, true)) return;
    once->timer.cancel();
    auto self = weak.lock();
    auto session = captured.lock();
    // The hash is taken of the session's text as it is when the answer arrives, and a switch to
    // another session meanwhile counts as out of step.
    const bool inSync = self && session && session == self->session_ && pageNoteId == noteId &&
                        sha256 && *sha256 == sha256Hex(session->text());
    if (auto resume = std::exchange(once->resume, nullptr)) resume(inSync);
  };
  sendChecksumRequest(requestId);
}

}  // namespace kivo

// A locked note's text leaves the page: the page confirms the clear in time, or it is reset and,
// failing that, replaced. A page that stopped answering is reset the same way.
#include "editorhost/qt_editor_bridge_controller.h"
#include "foundation/log.h"

namespace kivo {

// ---- confirmed clears of locked notes

void QtEditorBridgeController::clearLockedNote() {
  ++discardDocumentGeneration_;
  if (!isEditorReady_) return;  // a page that is not ready holds no note text
  const int clearId = ++nextClearId_;
  ++pendingClears_;
  std::weak_ptr<QtEditorBridgeController> weak = weak_from_this();
  clearWatchdogs_[clearId] = schedule(clearTimeout_, [weak, clearId] {
    if (auto self = weak.lock()) self->finishClear(clearId, false);
  });
  page_->send(placeholderLoadNote(), [weak, clearId](std::optional<std::string> error) {
    if (auto self = weak.lock()) self->finishClear(clearId, !error);
  });
}

void QtEditorBridgeController::finishClear(int clearId, bool confirmed) {
  auto it = clearWatchdogs_.find(clearId);
  if (it == clearWatchdogs_.end()) return;  // the answer or the watchdog came first
  it->second.cancel();
  clearWatchdogs_.erase(it);
  if (confirmed) return clearSettled();
  std::weak_ptr<QtEditorBridgeController> weak = weak_from_this();
  failClosedReset([weak] {
    if (auto self = weak.lock()) self->clearSettled();
  });
}

void QtEditorBridgeController::clearSettled() {
  if (pendingClears_ > 0) --pendingClears_;
  if (pendingClears_ > 0) return;
  for (auto& waiter : std::exchange(clearWaiters_, {}))
    if (waiter) waiter();
}

void QtEditorBridgeController::waitUntilCleared(std::function<void()> done) {
  if (pendingClears_ < 1) return done();
  clearWaiters_.push_back(std::move(done));
}

void QtEditorBridgeController::failClosedReset(std::function<void()> completion) {
  Log::of("editor").fault(
      "the editor page did not confirm clearing a locked note; replacing the page");
  ++failClosedResets_;
  resetPage(std::move(completion));
}

void QtEditorBridgeController::resetPage(std::function<void()> completion) {
  isEditorReady_ = false;
  notePageBehind();
  finishFreeze();
  countDeliveriesAfresh();
  endChecksumRequests();
  if (KivoNotesWebView* view = webView()) view->stop();
  auto attempt = std::make_shared<CommitAttempt>();
  std::weak_ptr<QtEditorBridgeController> weak = weak_from_this();
  std::weak_ptr<CommitAttempt> weakAttempt = attempt;
  attempt->watchdog = schedule(commitTimeout_, [weak, weakAttempt, completion] {
    auto self = weak.lock();
    auto held = weakAttempt.lock();
    if (self && held) self->settleCommitAttempt(held, false, completion);
  });
  ++discardDocumentGeneration_;
  // The attempt lives until the reload's answer or the watchdog settles it.
  page_->reload([weak, attempt, completion](bool committed) {
    if (auto self = weak.lock()) {
      self->settleCommitAttempt(attempt, committed, completion);
    } else if (!attempt->settled) {
      attempt->settled = true;
      attempt->watchdog.cancel();
      if (completion) completion();
    }
  });
}

void QtEditorBridgeController::settleCommitAttempt(const std::shared_ptr<CommitAttempt>& attempt,
                                                   bool committed,
                                                   const std::function<void()>& completion) {
  if (attempt->settled) return;
  attempt->settled = true;
  attempt->watchdog.cancel();
  if (!committed) replaceWebView();
  if (completion) completion();
}

}  // namespace kivo

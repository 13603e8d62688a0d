// Keeping the page's text the session's: reloads, the checksum questions that catch a page out
// of step, and a fresh page when the old one cannot be trusted or its process ended.
#include <QLayout>
#include <QWebChannel>
#include <algorithm>

#include "crypto/digest.h"
#include "editorhost/qt_editor_bridge_controller.h"
#include "foundation/log.h"
#include "foundation/uuid_text.h"

namespace kivo {

// ---- reloads and checksums

void QtEditorBridgeController::reloadNote(const std::string& reason) {
  // Nothing is lost by returning while the page is not ready, because handleReady loads the note
  // itself once the page reports in.
  if (!isEditorReady_ || !session_) return;
  const std::string noteId = session_->noteId();
  if (auto it = pendingDeliveries_.find(noteId);
      it != pendingDeliveries_.end() && it->second.loads > 0)
    return;  // a load is already on its way
  // The count is raised after this test, so reloads run at counts 0 to 4 and the sixth request in
  // a row is refused. An acked batch, a ready message or a retry sets it back to 0.
  if (reloadsWithoutAck_ > 4) {
    Log::of("editor").fault("not reloading note " + noteId + " again (" + reason +
                            "): " + std::to_string(reloadsWithoutAck_) + " reloads without an ack");
    // The page keeps what it was refused until the person retries.
    status_.setEditable(false);
    status_.setRecoveryError(std::string(editorStopped));
    return;
  }
  ++reloadsWithoutAck_;
  Log::of("editor").notice("reloading note " + noteId + ": " + reason);
  loadNoteIntoPage();
}

void QtEditorBridgeController::scheduleChecksumTick() {
  // Without an interval the periodic check is off.
  if (!checksumInterval_) return;
  // The timer holds the controller weakly, so a waiting tick does not keep it alive. Each tick
  // arms the next one only after its own work, so ticks do not overlap.
  std::weak_ptr<QtEditorBridgeController> weak = weak_from_this();
  checksumTask_ = schedule(*checksumInterval_, [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->checksumTick();
    self->scheduleChecksumTick();
  });
}

void QtEditorBridgeController::checksumTick() {
  // An idle page is never asked.
  if (!changedSinceChecksum_ || !isEditorReady_ || !session_) return;
  // Cleared before the question goes out: an edit acked while the answer is on its way sets it
  // again, and the next tick asks anew.
  changedSinceChecksum_ = false;
  // Note and revision are fixed at the moment of asking, and verifyChecksum compares them with the
  // state when the answer comes. The weak pointer keeps an open question from holding a closed
  // session.
  std::weak_ptr<NoteSession> captured = session_;
  const std::string noteId = session_->noteId();
  const std::int64_t revision = session_->revision();
  const std::string requestId = newUUIDText();
  std::weak_ptr<QtEditorBridgeController> weak = weak_from_this();
  // Registered before the request is sent, so that an answer finds its callback however soon it
  // arrives.
  checksumRequests_[requestId] = [weak, captured, noteId, revision](
                                     std::optional<std::string> pageNoteId,
                                     std::optional<std::string> sha256) {
    if (auto self = weak.lock())
      self->verifyChecksum(captured, noteId, revision, pageNoteId, sha256);
  };
  sendChecksumRequest(requestId);
}

// Asks the page for its text's checksum; a failed delivery answers the waiting request with
// nothing, so every request ends.
void QtEditorBridgeController::sendChecksumRequest(const std::string& requestId) {
  std::weak_ptr<QtEditorBridgeController> weak = weak_from_this();
  page_->send({HostToEditorMessage::RequestChecksum{requestId}},
              [weak, requestId](std::optional<std::string> error) {
                // Delivery without an error is not the answer yet; the checksum arrives as its own
                // message and is matched by id in dispatchMessage.
                if (!error) return;
                Log::of("editor").error("requestChecksum failed: " + *error);
                auto self = weak.lock();
                if (!self) return;
                auto it = self->checksumRequests_.find(requestId);
                // The entry may be gone already, taken by an answer or by endChecksumRequests.
                if (it == self->checksumRequests_.end()) return;
                ChecksumCallback callback = std::move(it->second);
                self->checksumRequests_.erase(it);
                callback(std::nullopt, std::nullopt);
              });
}

// Reloads only when the same session, note and revision are still in place and the two digests
// differ. Any other outcome ends quietly, and the next question waits for another change.
void QtEditorBridgeController::verifyChecksum(const std::weak_ptr<NoteSession>& captured,
                                              const std::string& noteId, std::int64_t revision,
                                              const std::optional<std::string>& pageNoteId,
                                              const std::optional<std::string>& pageSha256) {
  const std::shared_ptr<NoteSession> session = captured.lock();
  // An empty digest: the page still held keys it had not sent, and its text says nothing yet.
  if (!session || !pageSha256 || pageSha256->empty()) return;
  if (session != session_ || pageNoteId != noteId) return;
  // Typing or an external change since the question makes the answer stale.
  if (session->revision() != revision || pendingDeliveries_.count(noteId)) return;
  // The host's text is hashed last, after the cheap checks have ruled out stale answers.
  if (sha256Hex(session->text()) == *pageSha256) return;
  Log::of("editor").error("checksum mismatch for note " + noteId + " at revision " +
                          std::to_string(revision) + "; reloading");
  reloadNote("checksum mismatch");
}

void QtEditorBridgeController::endChecksumRequests() {
  // The map is swapped for an empty one first, so a callback that adds a request does not alter
  // the map being walked.
  for (auto& [id, callback] : std::exchange(checksumRequests_, {}))
    callback(std::nullopt, std::nullopt);
}

// ---- replacing the page

void QtEditorBridgeController::retire(KivoNotesWebView* view) {
  // Cuts a view off from this controller without deleting it; replaceWebView does that later,
  // after its owner has been told.
  if (!view) return;
  disconnect(view->page(), nullptr, this, nullptr);
  if (auto* page = qobject_cast<EditorWebPage*>(view->page())) page->openExternally = {};
  view->stop();
  // The channel is touched only while it still belongs to this view's page; one already attached
  // to another page keeps its objects.
  if (channel_ && channel_->parent() == view->page()) {
    for (QObject* object : channel_->registeredObjects()) channel_->deregisterObject(object);
  }
  view->hide();
}

// Puts a new view in the old one's place and starts loading the editor page in it. The note
// follows later, when the new document sends its ready message.
void QtEditorBridgeController::replaceWebView() {
  ++discardDocumentGeneration_;
  releaseRecoverySource();
  Log::of("editor").fault(
      "the editor page did not commit a fresh document; replacing the web view");
  ++webViewReplacements_;
  KivoNotesWebView* old = ownView_.data();
  // Read before the old view is retired and taken out of its layout. If it is already gone, the
  // defaults stand in: an empty rectangle, a default policy and the remembered zoom.
  QWidget* parent = old ? old->parentWidget() : nullptr;
  const QRect geometry = old ? old->geometry() : QRect();
  const QSizePolicy policy = old ? old->sizePolicy() : QSizePolicy();
  const double zoom = old ? old->page()->zoomFactor() : zoom_;
  retire(old);

  KivoNotesWebView* view = makeEditorWebView(currentLook_, zoom);
  ownView_ = view;
  attachWebView(view);
  page_->setWebView(view);
  view->setSizePolicy(policy);
  if (parent) {
    QLayout* layout = parent->layout();
    // The layout hands back the old view's item, which is ours to delete.
    QLayoutItem* item = layout ? layout->replaceWidget(old, view) : nullptr;
    // No item means that the parent has no layout or that its layout does not hold the old view.
    // The new view must then be given its parent by hand.
    if (!item) view->setParent(parent);
    delete item;
    view->setGeometry(geometry);
    view->show();
  }
  // The old view leaves the parent first but lives through the callback, which is given both.
  // deleteLater waits for the event loop, so code of the old view still on the call stack can
  // finish.
  if (old) old->setParent(nullptr);
  if (onWebViewReplaced) onWebViewReplaced(old, view);
  if (old) old->deleteLater();
  isEditorReady_ = false;
  notePageBehind();
  // Comes last, when the view is attached and page_ points to it, so the document's first messages
  // find the host prepared.
  view->load(editorPageURL());
}

void QtEditorBridgeController::discardBrowserText(const BrowserDiscardToken& token) {
  const auto current = browserDiscardToken();
  // The token must equal the one that would be given out now. A choice to discard made about an
  // earlier state therefore throws nothing away.
  if (!current || *current != token) return;
  status_.setRecoveryError(std::nullopt);
  finishFreeze();
  countDeliveriesAfresh();
  replaceWebView();
}

void QtEditorBridgeController::retryAfterRecoveryError() {
  if (!status_.recoveryError()) return;
  // Read before the error is cleared on the next line, which would erase the only sign of why
  // editing stopped.
  const bool stopped = *status_.recoveryError() == editorStopped;
  status_.setRecoveryError(std::nullopt);
  reloadsWithoutAck_ = 0;
  // A page that went silent is started again with its restart count renewed. If reloadNote stopped
  // the editor, the page is still ready, and the note is simply loaded below.
  if (stopped && !isEditorReady_) {
    unansweredRestarts_ = 0;
    return pageStoppedAnswering();
  }
  // Calls the load directly, since a retry the person asked for should not depend on reloadNote's
  // conditions.
  if (session_) return loadNoteIntoPage();
  if (!isEditorReady_) return;
  ++discardDocumentGeneration_;
  sendPlaceholder();
}

// ---- a page that stopped answering

void QtEditorBridgeController::pageMissedAnAnswer() {
  // One probe at a time: further missed answers change nothing until this one ends.
  if (probingPage_ || !isEditorReady_) return;
  probingPage_ = true;
  setPageTakesKeys(false);
  status_.setEditable(false);
  // A page still working through a backlog of keys answers this once it is through; only a
  // page that answers nothing loses what it holds.
  std::weak_ptr<QtEditorBridgeController> weak = weak_from_this();
  // If the generation has moved on when the probe ends, its result concerns earlier deliveries. It
  // then clears probingPage_ and does nothing more.
  const std::int64_t generation = deliveryGeneration_;
  // The new id is not entered in checksumRequests_, so the checksum itself is ignored when it
  // comes. What counts is whether the delivery succeeds.
  page_->send({HostToEditorMessage::RequestChecksum{newUUIDText()}},
              [weak, generation](std::optional<std::string> error) {
                auto self = weak.lock();
                if (!self) return;
                self->probingPage_ = false;
                if (generation != self->deliveryGeneration_) return;
                if (error) return self->pageStoppedAnswering();
                Log::of("editor").notice("the editor page answered late; loading the note again");
                self->setPageTakesKeys(true);
                if (self->session_) {
                  self->reloadNote("the page answered late");
                } else {
                  self->status_.setEditable(true);
                }
              });
}

// Restarts the page at most twice in a row: calls at counts 0 and 1 load it again, and a call at 2
// stops the editor and says so. retryAfterRecoveryError sets the count back to 0.
void QtEditorBridgeController::pageStoppedAnswering() {
  readyWatchdog_.cancel();
  setPageTakesKeys(false);
  status_.setEditable(false);
  // Noted before the page is reset, so that handleReady can return the focus to the new document.
  if (KivoNotesWebView* view = webView(); view && view->hasFocus()) focusWhenReady_ = true;
  if (unansweredRestarts_ >= 2) {
    Log::of("editor").fault("the editor page still does not answer; the editor stopped");
    isEditorReady_ = false;
    finishFreeze();
    countDeliveriesAfresh();
    endChecksumRequests();
    status_.setRecoveryError(std::string(editorStopped));
    return;
  }
  ++unansweredRestarts_;
  Log::of("editor").fault("the editor page stopped answering; loading it again");
  std::weak_ptr<QtEditorBridgeController> weak = weak_from_this();
  // The unsent text is asked for before the reset, because the reset discards the document that
  // holds it.
  takeUnsentText([weak] {
    auto self = weak.lock();
    if (!self) return;
    // The note comes back as its session has it, with what the old document gave up.
    self->releaseRecoverySource();
    self->resetPage(nullptr);
    // If the new document is not ready in time, the same method runs again and the restart count
    // moves on, so the chain ends.
    self->readyWatchdog_ = self->schedule(self->readyTimeout_, [weak] {
      auto self = weak.lock();
      if (self && !self->isEditorReady_) self->pageStoppedAnswering();
    });
  });
}

// Runs done once on every path: at once when there is nothing to ask for, otherwise when the page
// answers or the time is up.
void QtEditorBridgeController::takeUnsentText(std::function<void()> done) {
  // A page that is not ready holds no note text; a locked note's text is never taken out.
  if (!isEditorReady_ || !session_ || environment_.isKeyed(*session_)) return done();
  // Shared by the timer and the page's answer. Whichever comes first sets settled, and the other
  // then returns at once.
  struct Once {
    bool settled = false;
    Timer timer;
    std::function<void()> done;
  };
  auto once = std::make_shared<Once>();
  once->done = std::move(done);
  std::weak_ptr<QtEditorBridgeController> weak = weak_from_this();
  const std::int64_t generation = deliveryGeneration_;
  auto settle = [once, weak, generation](std::optional<std::string> answer) {
    if (std::exchange(once->settled, true)) return;
    once->timer.cancel();
    auto self = weak.lock();
    // After a change of generation the answer is left alone, but done below still runs, so the
    // caller is not left waiting.
    if (self && generation == self->deliveryGeneration_) {
      const nlohmann::json unsent =
          answer ? nlohmann::json::parse(*answer, nullptr, false) : nlohmann::json();
      // No answer counts as lost typing. An object is unsent text to save, and other JSON, such as
      // null, passes without a message.
      if (!answer) {
        self->tellTypingLost();
      } else if (unsent.is_object()) {
        try {
          // Rebuilt as a recoveryText message so that it takes the same path as one the page
          // posts. A missing field throws and is reported as lost typing.
          const auto message =
              EditorToHostMessage::fromJson({{"type", "recoveryText"},
                                             {"noteId", unsent.at("noteId")},
                                             {"baseRevision", unsent.at("baseRevision")},
                                             {"text", unsent.at("text")}});
          const auto& recovery = std::get<EditorToHostMessage::RecoveryText>(message.payload);
          if (self->handleRecoveryText(recovery).status != ChangesReply::Status::acked)
            self->tellTypingLost();
        } catch (const std::exception&) {
          self->tellTypingLost();
        }
      }
    }
    if (auto next = std::exchange(once->done, nullptr)) next();
  };
  // A page that hangs can delay the restart by 1.5 seconds at most. The timer is set before the
  // page is asked, so even an immediate answer can cancel it.
  once->timer = schedule(std::chrono::milliseconds(1500), [settle] { settle(std::nullopt); });
  page_->unsentText(settle);
}

void QtEditorBridgeController::tellTypingLost() {
  // An error already on show is kept, as it may say more than this one.
  if (!session_ || status_.recoveryError()) return;
  Log::of("editor").error("the editor page gave up no text for note " + session_->noteId() +
                          " before it was loaded again");
  status_.setRecoveryError(QString::fromLatin1(typedTextNotSaved)
                               .arg(QString::fromStdString(lastTakenAt_))
                               .toStdString());
}

void QtEditorBridgeController::setPageTakesKeys(bool takes) {
  pageTakesKeys_ = takes;
  updateKeys();
  notePageBehind();
}

// ---- the web view

void QtEditorBridgeController::webContentProcessDidTerminate() {
  ++discardDocumentGeneration_;
  Log::of("editor").error("editor web content process terminated; reloading");
  // The page's process took what it had not sent with it: keys it took just before, or keys it
  // was sent after the note last took some.
  const KivoNotesWebView* view = webView();
  // Keys count as lost only if the last one went to the page after both the last accepted batch
  // and the moment the note was shown.
  const bool keysSinceTaken = view && view->lastKeyToPage > std::max(lastTaken_, noteShownAt_);
  // Must come before isEditorReady_ is cleared. An accepted batch 3 seconds ago brings the warning
  // even without a later key; one 30 seconds ago does so only if a key followed it.
  if (isEditorReady_ && session_ && !environment_.isKeyed(*session_) &&
      (keysSinceTaken || std::chrono::steady_clock::now() - lastTaken_ < std::chrono::seconds(10)))
    tellTypingLost();
  isEditorReady_ = false;
  notePageBehind();
  status_.setEditable(false);
  status_.setShowsNote(false);
  finishFreeze();
  countDeliveriesAfresh();
  // The answers died with the process, so the waiting requests are ended here with nothing.
  endChecksumRequests();
  if (KivoNotesWebView* view = webView()) view->load(editorPageURL());
}

}  // namespace kivo

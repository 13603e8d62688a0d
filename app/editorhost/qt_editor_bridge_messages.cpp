// The page's messages to the host: the posted body read, each message handed to its owner, and
// the batches and unsaved text applied to the note's session.
#include <QClipboard>
#include <QGuiApplication>
#include <QMenu>
#include <QMimeData>

#include "editorhost/qt_editor_bridge_controller.h"
#include "foundation/log.h"
#include "privacy/locked_note_access.h"
#include "store/note_editor_state.h"

namespace kivo {
namespace {

// Returned as the error half of handleScriptMessage's pair and also used to start the log line, so
// both read the same.
constexpr char kInvalidMessage[] = "invalid bridge message";
// Compared by handleError with the very start of the page's error text. If the page worded it
// differently, the error would take the general path there, which loads the note again instead of
// pausing.
constexpr char kReloadBlocked[] = "Reload blocked:";
// Set in two places: when handleRecoveryText catches a failure while saving, and when the page
// itself reports that a reload was blocked.
constexpr char kRecoveryPaused[] =
    "Editing paused because unsaved text could not be preserved. Keep this note open and retry "
    "after resolving the storage or unlock problem.";
constexpr char kRecoveryNoSession[] =
    "Unsaved text could not be saved. Keep this note open, retry, or choose to discard the text.";

// Joins the call operators of many lambdas into one visitor. Overload resolution then picks the
// handler: for M::Ready both its own lambda and the generic one fit exactly, and the lambda that
// is not a template wins, so the generic one gets only what has no handler.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Lets Overloaded{...} deduce its bases from the lambdas given, whose types cannot be written out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// ---- the page's messages

std::pair<nlohmann::json, std::optional<std::string>> QtEditorBridgeController::handleScriptMessage(
    std::string_view body) {
  // Stays empty for a body that is not JSON, for JSON that is not an object, and for an object
  // fromJson throws on. All three end in the same error below.
  std::optional<EditorToHostMessage> message;
  // The last argument turns parse exceptions off, so bad input comes back as a discarded value
  // that is tested next.
  const nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
  if (!parsed.is_discarded() && parsed.is_object()) {
    try {
      message = EditorToHostMessage::fromJson(parsed);
    } catch (const std::exception&) {
      message.reset();
    }
  }
  if (!message) {
    // The body may hold note text, of a locked note too: only its size is logged.
    Log::of("editor").error(std::string(kInvalidMessage) + ": <" + std::to_string(body.size()) +
                            " bytes>");
    return {nullptr, std::string(kInvalidMessage)};
  }
  const std::optional<ChangesReply> reply = dispatchMessage(*message);
  // Most messages need no answer: null with no error means handled, whereas a set second half
  // means the body was refused.
  if (!reply) return {nullptr, std::nullopt};
  nlohmann::json answer = nlohmann::json::parse(toJson(*reply).dump());
  // Runs after the message has taken effect, so an accepted batch is already in its session when
  // this hook sees the answer.
  if (beforeReply) beforeReply(*message, answer);
  return {std::move(answer), std::nullopt};
}

std::optional<ChangesReply> QtEditorBridgeController::dispatchMessage(
    const EditorToHostMessage& message) {
  using M = EditorToHostMessage;
  using Reply = std::optional<ChangesReply>;
  // Every handler spells out Reply as its return type because std::visit needs one type from all
  // of them; a bare std::nullopt would be deduced as a different one. Only changes and recovery
  // text produce a reply.
  return std::visit(
      Overloaded{
          [&](const M::Ready& ready) -> Reply {
            handleReady(ready);
            return std::nullopt;
          },
          [&](const M::Changes& changes) -> Reply { return handleChanges(changes); },
          [&](const M::RecoveryText& recovery) -> Reply { return handleRecoveryText(recovery); },
          [&](const M::SelectionChanged& selection) -> Reply {
            const SelectionRange range{selection.anchor, selection.head};
            // Remembered for whichever note the message names, while the status follows the shown
            // note alone. A late message from the previous note therefore cannot move the
            // displayed selection.
            lastSelection_[selection.noteId] = range;
            if (isShown(selection.noteId)) status_.setSelection(range);
            return std::nullopt;
          },
          [&](const M::Checksum& checksum) -> Reply {
            auto it = checksumRequests_.find(checksum.requestId);
            if (it == checksumRequests_.end()) return std::nullopt;
            auto callback = std::move(it->second);
            // Taken out of the map before it is called, so a request is answered once at most and
            // the callback may start another request without disturbing an iterator in use. An
            // answer with an unknown id is dropped above.
            checksumRequests_.erase(it);
            callback(checksum.noteId, checksum.sha256);
            return std::nullopt;
          },
          [&](const M::Error& error) -> Reply {
            handleError(error);
            return std::nullopt;
          },
          [&](const M::FoldState& folds) -> Reply {
            if (!isShown(folds.noteId)) return std::nullopt;
            try {
              NoteEditorStates::saveEditorState(environment_.store(), folds.noteId, folds.folds);
            } catch (const std::exception& error) {
              // Folds are view state: a failed save is logged and the page carries on.
              Log::of("editor").error("could not store folds of " + folds.noteId + ": " +
                                      error.what());
            }
            return std::nullopt;
          },
          [&](const M::FormatStateChanged& format) -> Reply {
            if (isShown(format.noteId)) status_.setFormatState(format.state);
            return std::nullopt;
          },
          [&](const OpenLinkRequest& request) -> Reply {
            if (isShown(request.noteId) && onOpenLink) onOpenLink(request);
            return std::nullopt;
          },
          [&](const EditLinkRequest& request) -> Reply {
            // Opening a link needs only the shown note, but editing one changes the text, so the
            // editor must be editable as well.
            if (isShown(request.noteId) && status_.isEditable() && onEditLink) onEditLink(request);
            return std::nullopt;
          },
          [&](const M::AttachmentsRefused& refused) -> Reply {
            if (isShown(refused.noteId) && attachments_.tooLarge)
              attachments_.tooLarge(refused.filenames);
            return std::nullopt;
          },
          [&](const M::InsertAttachments& insert) -> Reply {
            attachments_.insertAttachments(insert.items, insert.insertId, insert.noteId);
            return std::nullopt;
          },
          [&](const M::PasteAttachments& paste) -> Reply {
            attachments_.pasteAttachments(paste.text, paste.items, paste.sourceNoteId,
                                          paste.insertId, paste.noteId);
            return std::nullopt;
          },
          [&](const M::CutAttachments& cut) -> Reply {
            attachments_.cutAttachments(cut.filenames, cut.noteId);
            return std::nullopt;
          },
          [&](const M::QuickLook& look) -> Reply {
            attachments_.showQuickLook(look.noteId, look.filename);
            return std::nullopt;
          },
          [&](const M::AttachmentTap& tap) -> Reply {
            attachments_.showQuickLook(tap.noteId, tap.filename);
            return std::nullopt;
          },
          [&](const M::AttachmentMenu& request) -> Reply {
            if (!isShown(request.noteId)) return std::nullopt;
            QMenu* menu = attachments_.menu(
                {request.noteId, request.filename, request.from, request.to, request.source});
            // The menu is handed over here: popUp takes it when one is set, otherwise it is
            // deleted on the spot so it does not leak.
            if (attachments_.popUp)
              attachments_.popUp(menu);
            else
              delete menu;
            return std::nullopt;
          },
          [&](const FrozenForClose& answer) -> Reply {
            receiveFrozenForClose(answer);
            return std::nullopt;
          },
          [&](const CompletionRequest& request) -> Reply {
            answerCompletions(request);
            return std::nullopt;
          },
          [&](const HeadingMenuRequest& request) -> Reply {
            blockMenus_.showHeadingMenu(request);
            return std::nullopt;
          },
          [&](const TableMenuRequest& request) -> Reply {
            blockMenus_.showTableMenu(request);
            return std::nullopt;
          },
          [&](const CalloutMenuRequest& request) -> Reply {
            blockMenus_.showCalloutMenu(request);
            return std::nullopt;
          },
          [&](const M::CopyText& copy) -> Reply {
            if (QClipboard* clipboard = QGuiApplication::clipboard()) {
              // Has no owner until setMimeData, which passes it to the clipboard; hence no delete
              // here. Plain text is always set, and HTML is added only if the page sent some.
              auto* data = new QMimeData;
              data->setText(QString::fromStdString(copy.text));
              if (copy.html) data->setHtml(QString::fromStdString(*copy.html));
              clipboard->setMimeData(data);
            }
            return std::nullopt;
          },
          // Scroll positions are not kept; menus, attachments and previews are answered by
          // their owners once those exist.
          [&](const auto&) -> Reply { return std::nullopt; },
      },
      message.payload);
}

// Brings a newly loaded document up to the host's state. What was tracked about the old document
// is cleared first, then settings and icons go out, then the note, and only after it the waiting
// heading scroll and selection, which refer to places in that note.
void QtEditorBridgeController::handleReady(const EditorToHostMessage::Ready& ready) {
  if (ready.version != bridgeVersion)
    Log::of("editor").error("editor bridge version " + std::to_string(ready.version) + " != host " +
                            std::to_string(bridgeVersion));
  isEditorReady_ = true;
  readyWatchdog_.cancel();
  // A page that came back by itself after the editor gave up on it.
  if (status_.recoveryError() == std::optional<std::string>(editorStopped))
    status_.setRecoveryError(std::nullopt);
  if (!session_) setPageTakesKeys(true);
  checkAfterLoad_.reset();
  finishFreeze();
  countDeliveriesAfresh();
  // A new document gets the full run of reloads again; reloadNote refuses once this count is above
  // 4.
  reloadsWithoutAck_ = 0;
  // The new document has received nothing yet, so the host's record of what the page was given
  // starts over before the settings and icons are sent.
  pageSettings_ = defaultPageSettings();
  editorTagIcons_.clear();
  pushSettings();
  runSettleScript();
  sendTagIcons();
  loadNoteIntoPage();
  flushPendingHeadingScroll();
  flushPendingSelectRange();
  if (focusWhenReady_) {
    // Cleared before focusing, so the wish made while the page was away is granted once and not
    // again at the next ready message.
    focusWhenReady_ = false;
    focusEditor();
  }
}

// The session a page message about the note belongs to: the shown one, the one shown before,
// whose batches and text may still be on their way while the next note loads, or another
// window's.
std::shared_ptr<NoteSession> QtEditorBridgeController::sessionOfPageNote(
    const std::string& noteId) const {
  // The shown session is tried first, so its callers can tell by comparing with session_ whether
  // this page is concerned. The result can be empty, and both callers check for that.
  if (isShown(noteId)) return session_;
  if (recoverySourceSession_ && recoverySourceSession_->noteId() == noteId)
    return recoverySourceSession_;
  return environment_.existingSession(noteId);
}

// Applies one batch from the page, or refuses it. The refusals come first and leave the session
// untouched; each answers needsFullText with the session's present revision, or 0 when the note
// has no session.
ChangesReply QtEditorBridgeController::handleChanges(const EditorToHostMessage::Changes& changes) {
  std::shared_ptr<NoteSession> session = sessionOfPageNote(changes.noteId);
  if (!session) {
    Log::of("editor").error("changes for unknown note " + changes.noteId);
    return ChangesReply::needsFullText(0);
  }
  // A batch may belong to the previous note or to another window's session. Then it is still
  // applied and answered, but this page is not reloaded and its counters stay as they are.
  const bool shown = session == session_;
  if (environment_.editsFrozen()) {
    // Tested before the read-only and pending cases, so a batch refused during a freeze starts no
    // reload here; the flag is what remembers the refusal.
    refusedWhileFrozen_ = true;
    return ChangesReply::needsFullText(session->revision());
  }
  if (readOnlyLoaded_.count(changes.noteId)) {
    Log::of("editor").error("changes " + changes.txId + " for read-only note " + changes.noteId +
                            " refused");
    if (shown) reloadNote("changes for a read-only note");
    return ChangesReply::needsFullText(session->revision());
  }
  if (auto it = pendingDeliveries_.find(changes.noteId); it != pendingDeliveries_.end()) {
    // With a load in flight the load brings the page the current text.
    if (shown && it->second.loads == 0)
      reloadNote("changes " + changes.txId + " raced an external change");
    return ChangesReply::needsFullText(session->revision());
  }
  // The session journals the batch before it answers acked.
  if (beforeApply) beforeApply(changes, *session);
  const ApplyResult result = session->apply(changes.txId, changes.baseRevision, changes.changeSet,
                                            shown ? listenerToken_ : std::nullopt);
  switch (result.kind) {
    case ApplyResult::Kind::acked:
      // An ack ends the run of fruitless reloads, so the limit in reloadNote counts only those
      // since the last accepted batch. The other flag makes the next checksum tick ask the page.
      if (shown) {
        reloadsWithoutAck_ = 0;
        changedSinceChecksum_ = true;
        noteKeysTaken();
      }
      return ChangesReply::acked(result.revision);
    case ApplyResult::Kind::duplicate:
      // A batch the session already has is no new edit, so neither the reload count nor the
      // checksum flag moves.
      return ChangesReply::duplicate(result.revision);
    case ApplyResult::Kind::needsFullText:
      // With base 7 and the host at 9, or also at 7, the page is loaded again. With base 9 and the
      // host at 7 the page is ahead, and it gets the answer without a reload.
      if (shown && result.revision >= changes.baseRevision)
        reloadNote("needsFullText for tx " + changes.txId + " (host " +
                   std::to_string(result.revision) + ", base " +
                   std::to_string(changes.baseRevision) + ")");
      return ChangesReply::needsFullText(result.revision);
  }
  // Reached only if kind holds none of the listed values; it keeps the function returning an
  // answer on every path.
  return ChangesReply::needsFullText(result.revision);
}

// Stores text the page could not deliver as ordinary batches. The page is told acked only once the
// text has been taken by the session or saved; every failure answers needsFullText.
ChangesReply QtEditorBridgeController::handleRecoveryText(
    const EditorToHostMessage::RecoveryText& recovery) {
  if (environment_.editsFrozen()) {
    refusedWhileFrozen_ = true;
    // The session has not been looked up yet, hence revision 0.
    return ChangesReply::needsFullText(0);
  }
  std::shared_ptr<NoteSession> session = sessionOfPageNote(recovery.noteId);
  if (!session) {
    status_.setRecoveryError(std::string(kRecoveryNoSession));
    return ChangesReply::needsFullText(0);
  }
  try {
    const auto note = environment_.store().note(recovery.noteId);
    BrowserRecoveryResult result;
    bool throughSession = false;
    // A note the store does not return, while the vault is open, is saved through the vault's
    // access. In every other case the session takes the text.
    if (!note && environment_.vault().access()) {
      result = environment_.vault().access()->saveRecoveredText(
          recovery.noteId, recovery.text, recovery.baseRevision, environment_.now());
    } else {
      const bool shown = session == session_;
      // Comparing revisions shows whether the text went into the session. From 12 to 13 it did,
      // and 13 is acked; if it is still 12, the code goes on to the conflict copy check and acks
      // the page's own base revision.
      const std::int64_t before = session->revision();
      result = session->recoverText(recovery.text, recovery.baseRevision,
                                    shown ? listenerToken_ : std::nullopt);
      throughSession = true;
      // Taken as this page's edit: the page holds the session's text at its new revision.
      if (session->revision() != before) {
        status_.setRecoveryError(std::nullopt);
        if (shown) {
          changedSinceChecksum_ = true;
          // A load sent before carries the text without it: once the page has it, the page is
          // asked whether it kept its own text.
          if (auto it = pendingDeliveries_.find(recovery.noteId);
              it != pendingDeliveries_.end() && it->second.loads > 0)
            checkAfterLoad_ = recovery.noteId;
        }
        return ChangesReply::acked(session->revision());
      }
    }
    // The environment's own session of the note announces its copies itself.
    if (result.created &&
        !(throughSession && environment_.existingSession(recovery.noteId) == session))
      environment_.announceConflictCopy(result.note.id);
    status_.setRecoveryError(std::nullopt);
    return ChangesReply::acked(recovery.baseRevision);
  } catch (const std::exception& error) {
    // Editing stops so that no more text piles up behind what could not be saved. The message
    // stays until something clears it, such as a retry.
    status_.setEditable(false);
    status_.setRecoveryError(std::string(kRecoveryPaused));
    logSessionFailure(session, "browser recovery could not be preserved; reload blocked", error);
    return ChangesReply::needsFullText(session->revision());
  }
}

void QtEditorBridgeController::handleError(const EditorToHostMessage::Error& error) {
  // rfind with position 0 tests only the start of the text, so the phrase further inside a message
  // does not count. Returning here matters: the page has just said it cannot take a reload.
  if (error.message.rfind(kReloadBlocked, 0) == 0) {
    status_.setRecoveryError(std::string(kRecoveryPaused));
    return;
  }
  Log::of("editor").error("editor error: " + error.message + "\n" + error.stack.value_or(""));
  // Goes through reloadNote and so counts towards its limit: a page that fails after each load is
  // stopped instead of being reloaded for ever.
  reloadNote("editor error");
}

}  // namespace kivo

#pragma once

#include <QObject>
#include <QPointer>
#include <QThreadPool>
#include <QUrl>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "editor/editor_settings.h"
#include "editor/editor_to_host_message.h"
#include "editor/host_to_editor_message.h"
#include "editorhost/editor_companions.h"
#include "editorhost/editor_status.h"
#include "editorhost/editor_web_view.h"
#include "environment/app_environment.h"
#include "formatmenu/format_menu.h"
#include "foundation/clock.h"
#include "search/completion_provider.h"
#include "store/settings.h"

class QClipboard;
class QWebChannel;

namespace kivo {

// A freshly loaded page holds these settings.
const EditorSettings& defaultPageSettings();

// The host side of one window's editor: its web view and page, the status its views read,
// and everything that keeps the page and the shown note's session in step. Main thread only;
// made shared so that the environment can hold it weakly.
class QtEditorBridgeController final
    : public QObject,
      public EditorBridgeController,
      public std::enable_shared_from_this<QtEditorBridgeController> {
  Q_OBJECT
 public:
  static constexpr std::int64_t bridgeVersion = 5;
  // The status's recovery error once the page could not be brought back or kept in step.
  static constexpr char editorStopped[] =
      "The editor stopped responding and could not be started again. The note keeps everything "
      "the editor saved; choose Retry to start the editor again.";

  // The status's recovery error once a page that stopped answering was loaded again without
  // giving up its text; %1 is the time of the last keys the note took.
  static constexpr char typedTextNotSaved[] =
      "The editor stopped responding and was started again. What was typed in this note after "
      "%1 was not saved.";

  struct Options {
    // A stand-in page for tests; the controller makes a QtEditorPage over its view otherwise.
    std::unique_ptr<EditorPage> page;
    std::function<void(const QUrl&)> openExternally;
    std::optional<std::chrono::milliseconds> checksumInterval;
    std::chrono::milliseconds clearTimeout{2000};
    std::chrono::milliseconds commitTimeout{2000};
    // How long a page loaded again after it stopped answering may take to report ready.
    std::chrono::milliseconds readyTimeout{10'000};
    // The page's folder; the application's "Editor" resources when empty.
    std::optional<std::filesystem::path> editorResources;
    // The previews of PDF files and the icons of file chips; without it they are not found.
    std::shared_ptr<ThumbnailSource> thumbnails;
  };

  struct Passkey {
   private:
    Passkey() = default;
    friend class QtEditorBridgeController;
  };
  static std::shared_ptr<QtEditorBridgeController> make(AppEnvironment& environment,
                                                        Options options);
  QtEditorBridgeController(Passkey, AppEnvironment& environment, Options& options);
  ~QtEditorBridgeController() override;

  // ---- what the environment asks of an editor
  std::shared_ptr<NoteSession> session() const override { return session_; }
  std::optional<NoteSession::ListenerToken> textListenerToken() const override {
    return listenerToken_;
  }
  void clearTextListenerToken() override { listenerToken_.reset(); }
  void detachSession(const std::shared_ptr<NoteSession>& session, bool wasKeyed) override;
  void reopenNote(const std::string& noteId) override;
  void openLockedNoteAfterUnlock() override;
  void waitUntilCleared(std::function<void()> done) override;
  void applyLook(const EditorLook& look) override;
  void invalidateNoteTitleIndex() override { completions_.invalidateTitles(); }
  void sendTagIcons() override;

  // ---- showing and closing notes
  // Throws the error of opening the note's session.
  void showNote(const std::string& noteId, std::optional<std::int64_t> caret = std::nullopt);
  void showLockedNote(const std::string& noteId);
  void loadNoteIntoPage();
  void closeNote();
  void handOverBeforeClose(std::function<void()> done) override;
  // Whether the page holds the shown note and nothing else is on its way to it: only then do
  // keys go on to it.
  bool paneLoaded() const;

  // ---- the page's messages (qt_editor_bridge_messages.cpp)
  // The reply to one posted body: a value (null or a ChangesReply object) and an error text.
  std::pair<nlohmann::json, std::optional<std::string>> handleScriptMessage(std::string_view body);
  std::optional<ChangesReply> dispatchMessage(const EditorToHostMessage& message);

  // ---- commands to the page
  struct PendingFind {
    std::string noteId;
    std::string query;
    std::vector<std::string> terms;
  };
  // Callers store the request for the shown note, then ask for it to be sent.
  void setPendingFind(std::optional<PendingFind> find) { pendingFind_ = std::move(find); }
  void highlightSearch();
  void highlightSearch(const std::string& noteId, const std::string& query,
                       std::vector<std::string> terms);
  void focusEditor();
  void resignEditorFocus();
  void scrollToHeading(std::int64_t index);
  void selectRange(std::int64_t anchor, std::int64_t head);
  void runCommand(EditorCommandName name, std::optional<CommandArguments> args = std::nullopt);
  void pasteCode(const QClipboard* pasteboard);
  void deliverExternalChange(const std::string& noteId, std::int64_t revision,
                             const ChangeSet& changes);
  void flushPendingHeadingScroll();
  void flushPendingSelectRange();
  static bool isAllowedWhileReadOnly(EditorCommandName name) noexcept;

  // ---- the Format menu
  EditorMenuState menuState(bool editorFocused, bool canFind) const;
  void performFormatItem(const FormatMenuItem& item);
  // Format ▸ File…: replaces the attachments' own file chooser and insertion (tests).
  std::function<void()> onInsertFile;

  // ---- keeping the page and the session in step (qt_editor_bridge_reloads.cpp; the locked-note
  // clear and the fail-closed reset in qt_editor_bridge_locked_clear.cpp)
  void reloadNote(const std::string& reason) override;
  void checksumTick();
  void replaceWebView();
  void clearLockedNote();
  void finishClear(int clearId, bool confirmed);
  void failClosedReset(std::function<void()> completion);
  // The page left a load or a change unanswered: keys reach no page until it answers another
  // message, which has the note loaded again, or until it is found silent.
  void pageMissedAnAnswer();
  // A silent page is loaded again and shows the note as its session has it, or, after two tries
  // in a row, the status says the editor stopped.
  void pageStoppedAnswering();
  int unansweredRestarts() const noexcept { return unansweredRestarts_; }
  // Names the unsaved page text a discard question is about: a token taken before the page got
  // another document no longer matches.
  struct BrowserDiscardToken {
    const void* page = nullptr;
    std::optional<std::string> noteID;
    std::string error;
    std::uint64_t documentGeneration = 0;
    bool operator==(const BrowserDiscardToken&) const = default;
  };
  // Only while the status shows a recovery error.
  std::optional<BrowserDiscardToken> browserDiscardToken() const {
    if (!status_.recoveryError()) return std::nullopt;
    return BrowserDiscardToken{ownView_.data(),
                               session_ ? std::optional(session_->noteId()) : std::nullopt,
                               *status_.recoveryError(), discardDocumentGeneration_};
  }
  void discardBrowserText(const BrowserDiscardToken& token);
  void retryAfterRecoveryError();

  // ---- before a window closes, and before reading saved state (qt_editor_bridge_freeze.cpp)
  // `done` runs once on the main thread: with the page's answer, or with none when the page
  // could not freeze, did not answer in time, or a later freeze or a new document came first.
  void freezeForClose(const std::string& noteId,
                      std::function<void(std::optional<FrozenForClose>)> done);
  void receiveFrozenForClose(const FrozenForClose& answer);
  // `done` runs once on the main thread: whether the page holds exactly the session's text.
  void confirmInSync(std::function<void(bool)> done);

  // ---- look, settings and completions (the completions in qt_editor_bridge_completions.cpp)
  void pushSettings();
  void answerCompletions(const CompletionRequest& request);
  // Returns once no completion is being computed; its answer may still wait on the main thread.
  void waitForCompletions() { completionPool_.waitForDone(); }

  // ---- the web view
  KivoNotesWebView* webView() const { return ownView_.data(); }
  EditorPage& page() const { return *page_; }
  // After the page's process ended: every wait ends, the page loads again.
  void webContentProcessDidTerminate();
  // Told the retired view and its replacement; the old one is deleted once this returns.
  std::function<void(KivoNotesWebView* oldView, KivoNotesWebView* newView)> onWebViewReplaced;

  // ---- state read by views and tests
  EditorStatus& status() noexcept { return status_; }
  bool isEditorReady() const noexcept { return isEditorReady_; }
  // Whether the page answers as far as the host knows (the view takes keys only then).
  bool pageTakesKeys() const noexcept { return pageTakesKeys_; }
  std::int64_t reloadsWithoutAck() const noexcept { return reloadsWithoutAck_; }
  void resetReloadsWithoutAck() noexcept override { reloadsWithoutAck_ = 0; }
  bool refusedWhileFrozen() const noexcept override { return refusedWhileFrozen_; }
  void setRefusedWhileFrozen(bool value) override { refusedWhileFrozen_ = value; }
  std::uint64_t discardDocumentGeneration() const noexcept { return discardDocumentGeneration_; }
  std::int64_t deliveryGeneration() const noexcept { return deliveryGeneration_; }
  const std::set<std::string>& readOnlyLoaded() const noexcept { return readOnlyLoaded_; }
  const std::map<std::string, SelectionRange>& lastSelection() const noexcept {
    return lastSelection_;
  }
  bool hasPendingDeliveries(const std::string& noteId) const {
    return pendingDeliveries_.count(noteId) > 0;
  }
  bool changedSinceChecksum() const noexcept { return changedSinceChecksum_; }
  int pendingClears() const noexcept { return pendingClears_; }
  int failClosedResets() const noexcept { return failClosedResets_; }
  int webViewReplacements() const noexcept { return webViewReplacements_; }
  std::size_t checksumRequestCount() const noexcept { return checksumRequests_.size(); }
  const EditorSettings& pageSettings() const noexcept { return pageSettings_; }
  const EditorSettings& editorSettings() const noexcept { return editorSettings_; }
  const EditorLook& currentLook() const noexcept { return currentLook_; }
  int settingsSnapshotsSeen() const noexcept { return settingsSnapshotsSeen_; }
  double zoom() const noexcept { return zoom_; }
  // How often the observation set the page zoom.
  int zoomChanges() const noexcept { return zoomChanges_; }
  AttachmentController& attachments() noexcept { return attachments_; }
  // Hands an address to the desktop (the opener of the options).
  void openExternally(const QUrl& url) const {
    if (openExternally_) openExternally_(url);
  }
  BlockMenus& blockMenus() noexcept { return blockMenus_; }
  HeadingsCache& headingsCache() noexcept { return headingsCache_; }
  EditorHeadingsRotor* headingsRotor() noexcept { return headingsRotor_.get(); }
  const CompletionProvider& completions() const noexcept { return completions_; }
  const std::shared_ptr<NoteSession>& recoverySourceSession() const noexcept {
    return recoverySourceSession_;
  }

  std::function<void(const OpenLinkRequest&)> onOpenLink;
  std::function<void(const EditLinkRequest&)> onEditLink;
  // Observers for tests that check what was durable when: just before a batch goes to its
  // session, and just before a reply goes back to the page.
  std::function<void(const EditorToHostMessage::Changes&, const NoteSession&)> beforeApply;
  std::function<void(const EditorToHostMessage&, const nlohmann::json& reply)> beforeReply;

 signals:
  // The editable, shown-note or formatting state the menus read changed.
  void menuStateChanged();

 private:
  struct PendingDeliveries {
    int loads = 0;
    int externalChanges = 0;
  };
  enum class DeliveryKind { load, externalChange };
  // The one outstanding freeze.
  struct FreezeBarrier {
    std::string requestId;
    std::string noteId;
    std::function<void(std::optional<FrozenForClose>)> continuation;
    Timer timer;
  };
  // One attempt to get a freshly loaded page committed after a fail-closed reset.
  struct CommitAttempt {
    bool settled = false;
    Timer watchdog;
  };
  // The completion answer in progress; a stopped one answers nothing.
  struct CompletionAnswer {
    std::stop_source stop;
  };
  using ChecksumCallback =
      std::function<void(std::optional<std::string> noteId, std::optional<std::string> sha256)>;

  // The placeholder that empties the page.
  static HostToEditorMessage placeholderLoadNote();
  void logSessionFailure(const std::shared_ptr<NoteSession>& session, const std::string& what,
                         const std::exception& error) const;
  void attachWebView(KivoNotesWebView* view);
  // Tells the status whether the page shows another note than the shown one while it is reloaded.
  void notePageBehind();
  void retire(KivoNotesWebView* view);
  void send(const HostToEditorMessage& message, const char* what);
  void countDelivery(const std::string& noteId, DeliveryKind kind);
  void deliveryAnswered(const std::string& noteId, DeliveryKind kind, std::int64_t generation,
                        const std::optional<std::string>& error);
  void handleReady(const EditorToHostMessage::Ready& ready);
  std::shared_ptr<NoteSession> sessionOfPageNote(const std::string& noteId) const;
  ChangesReply handleChanges(const EditorToHostMessage::Changes& changes);
  ChangesReply handleRecoveryText(const EditorToHostMessage::RecoveryText& recovery);
  void handleError(const EditorToHostMessage::Error& error);
  bool isShown(const std::string& noteId) const { return session_ && session_->noteId() == noteId; }
  // Removes this editor's listener from the shown session and flushes it, logging a failure.
  void releaseShownSession();
  // The session the page showed before: its late batches and unsaved text still go to it, and
  // the environment keeps it open until the page has answered for another document.
  void keepRecoverySource(const std::shared_ptr<NoteSession>& session);
  void releaseRecoverySource();
  void scheduleChecksumTick();
  void verifyChecksum(const std::weak_ptr<NoteSession>& captured, const std::string& noteId,
                      std::int64_t revision, const std::optional<std::string>& pageNoteId,
                      const std::optional<std::string>& pageSha256);
  void clearSettled();
  // A fresh document in the view: nothing sent to the old one is waited for any more.
  void resetPage(std::function<void()> completion);
  void setPageTakesKeys(bool takes);
  // The view takes keys while the page answers and holds the shown note.
  void updateKeys();
  // Answers to what was sent before are no longer counted.
  void countDeliveriesAfresh();
  // The empty page, sent once no other load is on its way.
  void sendPlaceholder();
  void loadAnswered(std::int64_t generation);
  void endHandOverWaits();
  // Before a page that stopped answering is loaded again: its unacknowledged text goes to the
  // note, or the status says what was not saved; then `done`.
  void takeUnsentText(std::function<void()> done);
  void tellTypingLost();
  void settleCommitAttempt(const std::shared_ptr<CommitAttempt>& attempt, bool committed,
                           const std::function<void()>& completion);
  void endChecksumRequests();
  void finishFreeze(std::optional<FrozenForClose> result = std::nullopt,
                    const std::shared_ptr<FreezeBarrier>& barrier = nullptr);
  void runSettleScript();
  void observeSettings();
  void settingsChanged(const Settings::Snapshot& snapshot);
  void setZoom(double zoom);
  Timer schedule(std::chrono::milliseconds delay, std::function<void()> task);

  AppEnvironment& environment_;
  EditorStatus status_;
  AttachmentController attachments_;
  BlockMenus blockMenus_;
  HeadingsCache headingsCache_;
  std::unique_ptr<EditorHeadingsRotor> headingsRotor_;
  CompletionProvider completions_;
  std::shared_ptr<const AssetSources> assetSources_;
  std::unique_ptr<EditorPage> page_;
  QPointer<KivoNotesWebView> ownView_;
  QPointer<QWebChannel> channel_;
  std::function<void(const QUrl&)> openExternally_;
  std::optional<std::chrono::milliseconds> checksumInterval_;
  std::chrono::milliseconds clearTimeout_;
  std::chrono::milliseconds commitTimeout_;
  std::chrono::milliseconds readyTimeout_;
  int webViewReplacements_ = 0;
  // Restarts of a page that stopped answering, since a page last answered a load.
  int unansweredRestarts_ = 0;
  Timer readyWatchdog_;
  // Set once a switch has waited a moment for the page to show the note.
  Timer switchCover_;
  bool slowSwitch_ = false;
  bool pageTakesKeys_ = true;
  bool probingPage_ = false;
  // The note whose load the page last answered; none once it took the placeholder.
  std::optional<std::string> pageNoteId_;
  // The note of the load the page has not answered yet ("" for the placeholder). One at a time:
  // a load carries the note's text as the host has it when it is sent, and the page hands over
  // what it still holds of its note only when it takes the load; a later load sent meanwhile
  // would carry text without that.
  std::optional<std::string> loadInFlight_;
  bool loadWaiting_ = false;
  std::vector<std::function<void()>> handOverWaiters_;

  int pendingClears_ = 0;
  int failClosedResets_ = 0;
  std::map<int, Timer> clearWatchdogs_;
  int nextClearId_ = 0;
  std::vector<std::function<void()>> clearWaiters_;

  std::shared_ptr<NoteSession> session_;
  std::shared_ptr<NoteSession> recoverySourceSession_;
  // A listener that does nothing: an editor still holds the session.
  std::optional<NoteSession::ListenerToken> recoveryHold_;
  std::uint64_t discardDocumentGeneration_ = 0;
  std::optional<NoteSession::ListenerToken> listenerToken_;
  bool isEditorReady_ = false;
  std::map<std::string, PendingDeliveries> pendingDeliveries_;
  std::int64_t deliveryGeneration_ = 0;
  std::int64_t reloadsWithoutAck_ = 0;
  void sendChecksumRequest(const std::string& requestId);
  std::map<std::string, ChecksumCallback> checksumRequests_;
  std::map<std::string, SelectionRange> lastSelection_;
  bool changedSinceChecksum_ = false;
  // When the shown note last took the page's keys (or was shown), as local time and on the
  // steady clock.
  void noteKeysTaken();
  std::string lastTakenAt_;
  std::chrono::steady_clock::time_point lastTaken_{};
  std::chrono::steady_clock::time_point noteShownAt_{};
  // The note whose load in flight is older than what its session took from the page.
  std::optional<std::string> checkAfterLoad_;
  Timer checksumTask_;
  bool focusWhenReady_ = false;
  bool focusWhenLoaded_ = false;
  std::optional<PendingFind> pendingFind_;
  std::map<std::string, std::string> editorTagIcons_;
  std::shared_ptr<CompletionAnswer> completionAnswer_;
  EditorSettings editorSettings_;
  EditorSettings pageSettings_;
  std::optional<ObservationToken> settingsObservation_;
  // Tells the menus whenever the status they read changes.
  std::optional<ObservationToken> statusObservation_;
  EditorLook currentLook_;
  int settingsSnapshotsSeen_ = 0;
  double zoom_ = 1.0;
  std::set<std::string> readOnlyLoaded_;
  bool refusedWhileFrozen_ = false;
  std::chrono::milliseconds syncTimeout_{2000};
  std::chrono::milliseconds freezeTimeout_{3000};
  std::shared_ptr<FreezeBarrier> freezeBarrier_;
  std::optional<std::pair<std::string, std::int64_t>> pendingHeadingScroll_;
  struct PendingSelectRange {
    std::string noteId;
    std::int64_t anchor = 0;
    std::int64_t head = 0;
  };
  std::optional<PendingSelectRange> pendingSelectRange_;
  int zoomChanges_ = 0;
  // Last: gone first, after the waits for its tasks.
  QThreadPool completionPool_;
};

// The page's zoom steps; a value between two takes the nearer, a non-finite one 1.0.
double snapEditorZoom(double zoom);

}  // namespace kivo

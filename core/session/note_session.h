#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "crypto/symmetric_key.h"
#include "foundation/change_set.h"
#include "foundation/clock.h"
#include "foundation/error.h"
#include "foundation/main_executor.h"
#include "journal/edit_journal.h"
#include "store/browser_recovery_result.h"
#include "store/note_session_store.h"

namespace kivo {

class NoteSessionError : public Error {
 public:
  enum class Kind { sessionClosed };
  static NoteSessionError sessionClosed();
  Kind kind() const noexcept { return kind_; }

 private:
  NoteSessionError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  Kind kind_;
};

// The answer to one change set; the editor host turns it into its reply.
struct ApplyResult {
  enum class Kind { acked, duplicate, needsFullText };
  Kind kind = Kind::needsFullText;
  std::int64_t revision = 0;  // acked: after the change; otherwise the current revision

  static ApplyResult acked(std::int64_t revision) { return {Kind::acked, revision}; }
  static ApplyResult duplicate(std::int64_t revision) { return {Kind::duplicate, revision}; }
  static ApplyResult needsFullText(std::int64_t revision) {
    return {Kind::needsFullText, revision};
  }
  bool operator==(const ApplyResult&) const = default;
};

// What a library change did to a session.
struct ExternalChangeOutcome {
  enum class Kind { conflictCopy, unchanged, adopted, merged };
  Kind kind = Kind::unchanged;
  std::string noteId;  // conflictCopy: the copy now holding the library's text

  static ExternalChangeOutcome conflictCopy(std::string id) {
    return {Kind::conflictCopy, std::move(id)};
  }
  static ExternalChangeOutcome unchanged() { return {Kind::unchanged, {}}; }
  static ExternalChangeOutcome adopted() { return {Kind::adopted, {}}; }
  static ExternalChangeOutcome merged() { return {Kind::merged, {}}; }
  bool operator==(const ExternalChangeOutcome&) const = default;
};

// The live editing state of one open note. Every accepted change is journaled and synced before
// it is acknowledged; the text reaches the store in one debounced commit after the last change
// of a burst. Main thread only; shared by the editors, the voice capture and the application.
class NoteSession : public std::enable_shared_from_this<NoteSession> {
 public:
  struct ListenerToken {
    std::int64_t id = 0;
    bool operator==(const ListenerToken&) const = default;
  };

  struct Activity {
    enum class Kind { committed, externalChange, edited };
    Kind kind = Kind::edited;
    std::string previous;  // externalChange: the committed text before
    std::string text;      // committed: the row's text; externalChange: the library's text
    Timestamp modifiedAt{};

    static Activity committed(std::string text, Timestamp modifiedAt) {
      return {Kind::committed, {}, std::move(text), modifiedAt};
    }
    static Activity externalChange(std::string previous, std::string text, Timestamp modifiedAt) {
      return {Kind::externalChange, std::move(previous), std::move(text), modifiedAt};
    }
    static Activity edited() { return {}; }
    bool operator==(const Activity&) const = default;
  };

  using TextHandler = std::function<void(const std::string& text, const ChangeSet& changes)>;
  using ConflictCopyHandler = std::function<void(const std::string& noteId)>;
  using ActivityHandler = std::function<void(const Activity&)>;
  // Tells the listeners of an acknowledged change; does nothing once the session is gone.
  using FollowUp = std::function<void()>;

  struct Options {
    std::string noteId;
    std::shared_ptr<NoteSessionStore> store;
    std::filesystem::path journalDirectory;
    std::optional<SymmetricKey> noteKey;  // locked notes only
    Clock::Duration commitDelay = std::chrono::milliseconds(400);
    Clock* clock = nullptr;                     // continuous time; SystemClock::shared() when null
    MainExecutor* mainExecutor = nullptr;       // required
    JournalFileSystem* journalFiles = nullptr;  // JournalFileSystem::live() when null
  };

  // Opens the session: refuses a note under variant recovery, a missing note and a locked note
  // without its key, opens the journal, replays what it holds, then registers the session.
  static std::shared_ptr<NoteSession> open(Options options);

  struct Passkey {
   private:
    Passkey() = default;
    friend class NoteSession;
  };
  NoteSession(Passkey, Options options);
  ~NoteSession();
  NoteSession(const NoteSession&) = delete;
  NoteSession& operator=(const NoteSession&) = delete;

  const std::string& noteId() const noexcept { return noteId_; }
  const std::string& text() const noexcept { return text_; }
  std::int64_t revision() const noexcept { return revision_; }
  const std::string& committedText() const noexcept { return committedText_; }
  std::int64_t committedStoreRevision() const noexcept { return committedStoreRevision_; }
  const std::optional<std::string>& recoveryConflictCopyId() const noexcept {
    return recoveryConflictCopyId_;
  }
  bool originallyLocked() const noexcept { return originallyLocked_; }
  bool isInvalidated() const noexcept { return isInvalidated_; }
  std::size_t textListenerCount() const noexcept { return textListeners_.size(); }
  const std::filesystem::path& journalDirectory() const noexcept { return directory_; }
  // The session's own journal, for fault injection in tests.
  EditJournal& journal() noexcept { return *journal_; }

  // The editor's entry: heals a broken journal by a forced flush first, then receives the
  // change and notifies the other listeners at once.
  ApplyResult apply(const std::string& txId, std::int64_t baseRevision, const ChangeSet& changes,
                    std::optional<ListenerToken> origin = std::nullopt);
  // The voice capture's entry: the caller runs the follow-up after handling the result.
  std::pair<ApplyResult, FollowUp> receive(const std::string& txId, std::int64_t baseRevision,
                                           const ChangeSet& changes,
                                           std::optional<ListenerToken> origin = std::nullopt);
  bool acceptsEdits() const noexcept;
  // Commits pending text now.
  void flush();
  ExternalChangeOutcome libraryDidChange();
  // Text the editor could not deliver as changes. Made from the session's current revision it is
  // taken as that editor's edit (the listener of `origin` is not told); otherwise it is stored
  // through the store, as a new note when it differs from the note.
  BrowserRecoveryResult recoverText(const std::string& text, std::int64_t baseRevision,
                                    std::optional<ListenerToken> origin = std::nullopt);

  ListenerToken addTextListener(TextHandler handler);
  ListenerToken addConflictCopyListener(ConflictCopyHandler handler);
  ListenerToken addActivityListener(ActivityHandler handler);
  void removeListener(ListenerToken token);
  void removeAllListeners();

  // Invalidates the session for good; uncommitted edits stay in the journal for the next one.
  void close();
  // Empties the journal when the session is still at `revision`.
  void discardJournal(std::int64_t revision);

 private:
  template <class Handler>
  using Listeners = std::vector<std::pair<ListenerToken, Handler>>;

  void replayJournal(const Note& note);
  void setJournalAside(bool baseMissing);
  void appendEntry(const JournalEntry& entry);
  void remember(const std::string& txId);
  void scheduleCommit();
  void cancelCommit() noexcept;
  void commit(const std::string& text, std::int64_t baseRevision);
  void truncateJournalIfNeeded();
  void prepareJournalBase();
  ExternalChangeOutcome reconcile(int attempt);
  ExternalChangeOutcome retryAfterConflict(int attempt, std::int64_t current);
  void adopt(const std::string& newText);
  void journalOutsideChange(const ChangeSet& changes);
  bool journalNeedsHealing() const noexcept;
  ListenerToken nextToken() noexcept { return ListenerToken{++nextListenerId_}; }

  void notifyText(const std::string& text, const ChangeSet& changes,
                  std::optional<ListenerToken> skip);
  void notifyConflictCopy(const std::string& noteId);
  void notifyActivity(const Activity& activity);

  const std::string noteId_;
  std::string text_;
  std::int64_t revision_ = 0;
  std::string committedText_;
  std::int64_t committedStoreRevision_ = 0;
  std::optional<std::string> recoveryConflictCopyId_;
  std::int64_t nextListenerId_ = 0;
  Listeners<TextHandler> textListeners_;
  Listeners<ConflictCopyHandler> conflictCopyListeners_;
  Listeners<ActivityHandler> activityListeners_;
  std::shared_ptr<NoteSessionStore> store_;
  bool originallyLocked_ = false;
  std::unique_ptr<EditJournal> journal_;
  const Clock::Duration commitDelay_;
  Clock& clock_;
  MainExecutor& main_;
  const std::filesystem::path directory_;
  bool journalHasEntries_ = false;
  // The revision and store revision whose text the base on disk holds while no entry follows it.
  std::optional<std::pair<std::int64_t, std::int64_t>> preparedBase_;
  bool journalBroken_ = false;
  bool isInvalidated_ = false;
  std::deque<std::string> recentTxIds_;
  std::unordered_set<std::string> recentTxIdSet_;
  Timer commitTask_;
};

}  // namespace kivo

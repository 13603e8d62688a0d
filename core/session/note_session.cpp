#include "session/note_session.h"

#include <algorithm>
#include <cctype>

#include "db/store_error.h"
#include "foundation/file_operation_error.h"
#include "foundation/log.h"
#include "foundation/text_normalization.h"
#include "foundation/uuid_v7.h"
#include "journal/three_way_merge.h"
#include "recovery/journal_variant_recovery.h"
#include "session/note_session_registry.h"

namespace kivo {
namespace {

constexpr std::size_t kRememberedTxIds = 512;
constexpr int kReconcileAttempts = 3;

void logError(const std::string& noteId, std::string_view what) {
  Log::of("session").error("note " + noteId + ": " + std::string(what));
}

bool same(const std::string& a, const std::string& b) noexcept {
  return TextNormalization::isIdentical(a, b);
}

std::string externalTxId() {
  std::string uuid = newRandomUUID();
  std::transform(uuid.begin(), uuid.end(), uuid.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return "external-" + uuid;
}

bool isRevisionConflict(const StoreError& error) noexcept {
  return error.kind() == StoreError::Kind::revisionConflict;
}

template <class Handler, class... Args>
void notifyAll(const std::vector<std::pair<NoteSession::ListenerToken, Handler>>& live,
               std::optional<NoteSession::ListenerToken> skip, const Args&... args) {
  // Handlers may remove listeners: walk a copy, and skip any that is gone by its turn.
  auto snapshot = live;
  for (const auto& entry : snapshot) {
    const auto& token = entry.first;
    if (skip && token == *skip) continue;
    bool present = std::any_of(live.begin(), live.end(),
                               [&](const auto& other) { return other.first == token; });
    if (present) entry.second(args...);
  }
}

}  // namespace

NoteSessionError NoteSessionError::sessionClosed() {
  return NoteSessionError(Kind::sessionClosed, "The note's editing session was closed.");
}

std::shared_ptr<NoteSession> NoteSession::open(Options options) {
  auto session = std::make_shared<NoteSession>(Passkey{}, std::move(options));
  NoteSessionRegistry::registerSession(session, session->directory_, session->noteId_);
  return session;
}

NoteSession::NoteSession(Passkey, Options options)
    : noteId_(std::move(options.noteId)),
      store_(std::move(options.store)),
      commitDelay_(options.commitDelay),
      clock_(options.clock ? *options.clock : SystemClock::shared()),
      main_(*options.mainExecutor),
      directory_(std::move(options.journalDirectory)) {
  JournalVariantRecovery::hasMarker(noteId_, directory_);

  std::optional<Note> note = store_->note(noteId_);
  if (!note) throw StoreError::noteNotFound(noteId_);
  if (note->isLocked && !options.noteKey) throw StoreError::noteLocked(noteId_);
  originallyLocked_ = note->isLocked;

  journal_ = std::make_unique<EditJournal>(
      directory_, noteId_, options.noteKey, std::nullopt,
      options.journalFiles ? *options.journalFiles : JournalFileSystem::live());

  text_ = TextNormalization::normalizeLineEndings(note->text);
  committedText_ = text_;
  committedStoreRevision_ = note->revision;
  revision_ = 0;

  replayJournal(*note);
}

NoteSession::~NoteSession() { cancelCommit(); }

// Opening: edits acknowledged by an earlier session that never reached the store.
void NoteSession::replayJournal(const Note& note) {
  std::vector<JournalEntry> entries;
  try {
    entries = journal_->readEntries();
  } catch (const JournalError&) {
    setJournalAside(false);
    return;
  }
  if (entries.empty()) return;

  std::optional<JournalBase> base;
  try {
    base = journal_->loadBase();
  } catch (const JournalProtectionError&) {
    throw;
  } catch (const std::exception&) {
    setJournalAside(false);
    return;
  }
  if (!base) {
    setJournalAside(true);
    return;
  }

  std::vector<std::string> texts{base->baseText};
  texts.reserve(entries.size() + 1);
  for (const auto& entry : entries) {
    try {
      texts.push_back(entry.changeSet.apply(texts.back()));
    } catch (const ChangeSetError&) {
      setJournalAside(false);
      return;
    }
  }
  const std::string& journalText = texts.back();
  std::string libraryText = TextNormalization::normalizeLineEndings(note.text);

  journalHasEntries_ = true;
  revision_ = static_cast<std::int64_t>(entries.size());
  for (const auto& entry : entries) remember(entry.txId);

  bool passedThroughLibrary =
      std::any_of(texts.begin(), texts.end(), [&](const auto& t) { return same(t, libraryText); });
  if (base->storeRevision == note.revision || passedThroughLibrary) {
    text_ = journalText;
  } else {
    MergeResult merged = ThreeWayMerge::merge(base->baseText, journalText, libraryText);
    if (merged.isClean()) {
      journalOutsideChange(ThreeWayMerge::changeSet(journalText, merged.text));
      text_ = merged.text;
    } else {
      Note copy = store_->conflictCopy(noteId_, libraryText, clock_.now());
      recoveryConflictCopyId_ = copy.id;
      Log::of("session").notice("note " + noteId_ + ": recovery conflict, store text kept as " +
                                copy.id);
      text_ = journalText;
    }
  }
  flush();
}

void NoteSession::setJournalAside(bool baseMissing) {
  logError(noteId_, "journal recovery failed; journal moved aside");
  try {
    journal_->setAside();
  } catch (const std::exception&) {
    if (!baseMissing) throw;
    journal_->setAside();
  }
}

// Edits.

std::pair<ApplyResult, NoteSession::FollowUp> NoteSession::receive(
    const std::string& txId, std::int64_t baseRevision, const ChangeSet& changes,
    std::optional<ListenerToken> origin) {
  FollowUp nothing = [] {};
  if (isInvalidated_) return {ApplyResult::needsFullText(revision_), nothing};
  if (recentTxIdSet_.contains(txId)) return {ApplyResult::duplicate(revision_), nothing};
  if (journalNeedsHealing()) return {ApplyResult::needsFullText(revision_), nothing};
  if (baseRevision != revision_) return {ApplyResult::needsFullText(revision_), nothing};

  std::string newText;
  try {
    newText = changes.apply(text_);
  } catch (const ChangeSetError&) {
    return {ApplyResult::needsFullText(revision_), nothing};
  }

  try {
    appendEntry(JournalEntry(txId, baseRevision, changes));
  } catch (const std::exception&) {
    logError(noteId_, "journal append failed, tx not acked");
    return {ApplyResult::needsFullText(revision_), nothing};
  }

  text_ = newText;
  ++revision_;
  remember(txId);
  scheduleCommit();

  FollowUp followUp = [weak = weak_from_this(), newText = std::move(newText), changes, origin] {
    auto self = weak.lock();
    if (!self || self->isInvalidated_) return;
    self->notifyText(newText, changes, origin);
    if (!self->isInvalidated_) self->notifyActivity(Activity::edited());
  };
  return {ApplyResult::acked(revision_), std::move(followUp)};
}

ApplyResult NoteSession::apply(const std::string& txId, std::int64_t baseRevision,
                               const ChangeSet& changes, std::optional<ListenerToken> origin) {
  if (isInvalidated_) return ApplyResult::needsFullText(revision_);
  if (recentTxIdSet_.contains(txId)) return ApplyResult::duplicate(revision_);
  if (journalNeedsHealing()) {
    try {
      flush();
    } catch (const std::exception&) {
      logError(noteId_, "forced flush failed");
    }
    if (journalNeedsHealing()) return ApplyResult::needsFullText(revision_);
  }
  auto [result, followUp] = receive(txId, baseRevision, changes, origin);
  followUp();
  return result;
}

bool NoteSession::acceptsEdits() const noexcept {
  return !isInvalidated_ && !journalNeedsHealing();
}

bool NoteSession::journalNeedsHealing() const noexcept {
  return journalBroken_ || journal_->isPoisoned();
}

void NoteSession::appendEntry(const JournalEntry& entry) {
  if (isInvalidated_) throw NoteSessionError::sessionClosed();
  // The base goes down lazily with the first entry after a commit, or again when someone
  // emptied the file behind our back.
  if (!journalHasEntries_ || journal_->isEmpty()) {
    const bool prepared = !journalHasEntries_ &&
                          preparedBase_ == std::pair(revision_, committedStoreRevision_) &&
                          journal_->hasBase();
    if (!prepared) journal_->writeBase(JournalBase(committedStoreRevision_, text_));
  }
  preparedBase_.reset();
  journal_->append(entry);
  journalHasEntries_ = true;
}

void NoteSession::remember(const std::string& txId) {
  recentTxIds_.push_back(txId);
  recentTxIdSet_.insert(txId);
  if (recentTxIds_.size() > kRememberedTxIds) {
    recentTxIdSet_.erase(recentTxIds_.front());
    recentTxIds_.pop_front();
  }
}

// Commits.

void NoteSession::scheduleCommit() {
  cancelCommit();
  commitTask_ = clock_.schedule(commitDelay_, main_, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || self->isInvalidated_) return;
    try {
      self->flush();
    } catch (const std::exception&) {
      // The journal still holds the edits; the next change or flush tries again.
      logError(self->noteId_, "debounced commit failed");
      return;
    }
    self->prepareJournalBase();
  });
}

// Typing goes on after a pause: the key that ends it would otherwise wait for the base's
// syncs as well as its own line's.
void NoteSession::prepareJournalBase() {
  if (isInvalidated_ || journalHasEntries_ || journalNeedsHealing()) return;
  try {
    journal_->writeBase(JournalBase(committedStoreRevision_, text_));
    preparedBase_ = std::pair(revision_, committedStoreRevision_);
  } catch (const std::exception&) {
    // The next edit writes the base itself.
    logError(noteId_, "journal base could not be written ahead");
  }
}

void NoteSession::cancelCommit() noexcept { commitTask_.cancel(); }

void NoteSession::flush() {
  if (isInvalidated_) throw NoteSessionError::sessionClosed();
  cancelCommit();
  if (same(committedText_, text_)) {
    truncateJournalIfNeeded();
    return;
  }
  try {
    commit(text_, committedStoreRevision_);
  } catch (const StoreError& error) {
    if (!isRevisionConflict(error)) throw;
    if (isInvalidated_) throw NoteSessionError::sessionClosed();
    reconcile(1);
  }
}

void NoteSession::commit(const std::string& text, std::int64_t baseRevision) {
  if (isInvalidated_) throw NoteSessionError::sessionClosed();
  Note written = store_->commitText(noteId_, text, baseRevision, clock_.now());
  committedText_ = written.text;
  committedStoreRevision_ = written.revision;
  truncateJournalIfNeeded();
  notifyActivity(Activity::committed(written.text, written.modifiedAt));
}

void NoteSession::truncateJournalIfNeeded() {
  if (isInvalidated_) return;
  if (!journalHasEntries_ && !journalNeedsHealing()) return;
  try {
    preparedBase_.reset();
    journal_->reset();
    journalHasEntries_ = false;
    journalBroken_ = false;
  } catch (const std::exception&) {
    journalBroken_ = true;
    logError(noteId_, "journal truncation failed, will retry");
  }
}

// Outside changes.

ExternalChangeOutcome NoteSession::libraryDidChange() {
  if (isInvalidated_) throw NoteSessionError::sessionClosed();
  return reconcile(1);
}

ExternalChangeOutcome NoteSession::reconcile(int attempt) {
  std::optional<Note> note = store_->note(noteId_);
  if (!note) throw StoreError::noteNotFound(noteId_);
  if (note->revision == committedStoreRevision_) return ExternalChangeOutcome::unchanged();
  std::string libraryText = TextNormalization::normalizeLineEndings(note->text);

  if (same(libraryText, committedText_)) {
    committedStoreRevision_ = note->revision;
    if (same(text_, committedText_)) return ExternalChangeOutcome::unchanged();
    try {
      commit(text_, note->revision);
    } catch (const StoreError& error) {
      if (!isRevisionConflict(error)) throw;
      return retryAfterConflict(attempt, error.current());
    }
    return ExternalChangeOutcome::unchanged();
  }

  if (same(text_, committedText_)) {
    cancelCommit();
    std::string previous = std::exchange(committedText_, libraryText);
    committedStoreRevision_ = note->revision;
    truncateJournalIfNeeded();
    adopt(libraryText);
    notifyActivity(Activity::externalChange(std::move(previous), libraryText, note->modifiedAt));
    return ExternalChangeOutcome::adopted();
  }

  MergeResult merged = ThreeWayMerge::merge(committedText_, text_, libraryText);
  if (!merged.isClean()) {
    cancelCommit();
    Note copy = store_->conflictCopy(noteId_, libraryText, clock_.now());
    notifyConflictCopy(copy.id);
    committedText_ = libraryText;
    committedStoreRevision_ = note->revision;
    try {
      commit(text_, note->revision);
    } catch (const StoreError& error) {
      if (!isRevisionConflict(error)) throw;
      retryAfterConflict(attempt, error.current());
    }
    return ExternalChangeOutcome::conflictCopy(copy.id);
  }

  cancelCommit();
  notifyActivity(Activity::externalChange(committedText_, libraryText, note->modifiedAt));
  try {
    commit(merged.text, note->revision);
  } catch (const StoreError& error) {
    if (!isRevisionConflict(error)) throw;
    return retryAfterConflict(attempt, error.current());
  }
  adopt(merged.text);
  return ExternalChangeOutcome::merged();
}

ExternalChangeOutcome NoteSession::retryAfterConflict(int attempt, std::int64_t current) {
  if (attempt < kReconcileAttempts) return reconcile(attempt + 1);
  logError(noteId_, "giving up after " + std::to_string(attempt) + " revision conflicts");
  throw StoreError::revisionConflict(current);
}

void NoteSession::adopt(const std::string& newText) {
  ChangeSet changes = ThreeWayMerge::changeSet(text_, newText);
  journalOutsideChange(changes);
  text_ = newText;
  ++revision_;
  notifyText(text_, changes, std::nullopt);
}

// Keeps the journal's replay equal to the text while editor entries are still uncommitted.
void NoteSession::journalOutsideChange(const ChangeSet& changes) {
  if (!journalHasEntries_ || journalBroken_) return;
  if (journal_->isPoisoned()) {
    journalBroken_ = true;
    return;
  }
  try {
    journal_->append(JournalEntry(externalTxId(), revision_, changes));
  } catch (const std::exception&) {
    journalBroken_ = true;
    logError(noteId_, "could not journal external change");
  }
}

BrowserRecoveryResult NoteSession::recoverText(const std::string& text, std::int64_t baseRevision,
                                               std::optional<ListenerToken> origin) {
  if (isInvalidated_) throw NoteSessionError::sessionClosed();
  if (baseRevision < 0) throw FileOperationError(FileOperationError::Kind::fileWriteUnknown);
  std::optional<Note> note = store_->note(noteId_);
  const bool asOpened = note && !note->deletedAt && note->isLocked == originallyLocked_;
  if (asOpened && (same(text, text_) || same(TextNormalization::normalizeLineEndings(text), text_)))
    return BrowserRecoveryResult{*note, false};
  // Text made from exactly the session's text is the rest of the same editor's typing, not
  // another version of the note: it goes in as an edit of its own.
  if (asOpened && baseRevision == revision_ && !note->isReadOnly &&
      note->location == NoteLocation::notes) {
    const ApplyResult result = apply("recovered-" + newRandomUUID(), baseRevision,
                                     ThreeWayMerge::changeSet(text_, text), origin);
    if (result.kind == ApplyResult::Kind::acked) return BrowserRecoveryResult{*note, false};
  }
  BrowserRecoveryResult result =
      store_->saveRecoveredText(noteId_, text, baseRevision, clock_.now());
  if (result.created) notifyConflictCopy(result.note.id);
  return result;
}

// Listeners.

NoteSession::ListenerToken NoteSession::addTextListener(TextHandler handler) {
  auto token = nextToken();
  textListeners_.emplace_back(token, std::move(handler));
  return token;
}

NoteSession::ListenerToken NoteSession::addConflictCopyListener(ConflictCopyHandler handler) {
  auto token = nextToken();
  conflictCopyListeners_.emplace_back(token, std::move(handler));
  return token;
}

NoteSession::ListenerToken NoteSession::addActivityListener(ActivityHandler handler) {
  auto token = nextToken();
  activityListeners_.emplace_back(token, std::move(handler));
  return token;
}

void NoteSession::removeListener(ListenerToken token) {
  auto drop = [&](auto& list) {
    std::erase_if(list, [&](const auto& entry) { return entry.first == token; });
  };
  drop(textListeners_);
  drop(conflictCopyListeners_);
  drop(activityListeners_);
}

void NoteSession::removeAllListeners() {
  textListeners_.clear();
  conflictCopyListeners_.clear();
  activityListeners_.clear();
}

void NoteSession::notifyText(const std::string& text, const ChangeSet& changes,
                             std::optional<ListenerToken> skip) {
  notifyAll(textListeners_, skip, text, changes);
}

void NoteSession::notifyConflictCopy(const std::string& noteId) {
  notifyAll(conflictCopyListeners_, std::nullopt, noteId);
}

void NoteSession::notifyActivity(const Activity& activity) {
  notifyAll(activityListeners_, std::nullopt, activity);
}

// Ending.

void NoteSession::close() {
  isInvalidated_ = true;
  cancelCommit();
  removeAllListeners();
  // A base written ahead for edits that never came is no journal to recover.
  if (preparedBase_ && !journalHasEntries_) {
    try {
      journal_->reset();
    } catch (const std::exception&) {
      logError(noteId_, "journal base written ahead could not be removed");
    }
  }
  journal_->close();
}

void NoteSession::discardJournal(std::int64_t revision) {
  if (isInvalidated_) throw NoteSessionError::sessionClosed();
  if (revision != revision_) throw FileOperationError(FileOperationError::Kind::fileWriteUnknown);
  cancelCommit();
  preparedBase_.reset();
  try {
    journal_->reset();
  } catch (const std::exception&) {
    // The old lines may still be on disk: heal before the next edit is journaled.
    journalBroken_ = true;
    throw;
  }
  journalHasEntries_ = false;
}

}  // namespace kivo

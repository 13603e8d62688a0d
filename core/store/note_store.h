#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "attachments/attachment_retention.h"
#include "capture/capture_source.h"
#include "db/app_database.h"
#include "db/change_notifier.h"
#include "db/note.h"
#include "db/note_snapshots.h"
#include "db/observation_token.h"
#include "db/snapshot_writing.h"
#include "db/store_error.h"
#include "editor/fold_entry.h"
#include "editor/selection_range.h"
#include "foundation/app_paths.h"
#include "foundation/log.h"
#include "foundation/main_executor.h"
#include "foundation/timestamp.h"
#include "parser/note_type.h"
#include "parser/wiki_link_parser.h"
#include "store/browser_recovery_result.h"
#include "store/import_records.h"
#include "store/journal_recovery_generation.h"
#include "store/link_rewrite.h"
#include "store/tag_position.h"
#include "store/wiki_link_resolver.h"
#include "store/workspace.h"

namespace kivo {

// When a write guard runs: after the transaction opened and before the body, or after the body
// returned and before the commit.
enum class WriteStage { begin, beforeCommit };

// Inspects a write transaction before its body runs and again before it commits; throwing
// vetoes the write. Runs on the database writer's thread, so it must be safe to share.
using WriteGuard = std::function<void(Connection&, WriteStage)>;

// The one writer of notes. Every operation is one write transaction (under the write guard,
// when there is one) followed by the library-changed notification. The store keeps no state
// of its own after construction and may be used from any thread; the database serialises
// the writes. Copies share the database, the notifier and the attachment retention.
class NoteStore : public SnapshotWriting {
 public:
  NoteStore(AppDatabase db, std::shared_ptr<const ChangeNotifier> notifier, AppPaths paths);

  // A store with the same database, notifier, paths and retention whose guard runs this
  // store's guard (if any) and then `guard`, at both stages. This store is not changed.
  NoteStore withWriteGuard(WriteGuard guard) const;

  const AppDatabase& db() const noexcept { return db_; }
  const std::shared_ptr<const ChangeNotifier>& notifier() const noexcept { return notifier_; }
  const AppPaths& paths() const noexcept { return paths_; }
  AttachmentRetention& retention() const noexcept { return *retention_; }

  // Runs `body` in one write transaction and returns its result; posts the library-changed
  // notification after the commit, whether or not a row changed. An error of the guard, the
  // body or the database rolls everything back, posts nothing and is rethrown unchanged.
  template <class F>
  auto write(F&& body) const {
    using R = std::invoke_result_t<F&, Connection&>;
    if constexpr (std::is_void_v<R>) {
      db_.write([&](Connection& connection) {
        if (guard_) guard_(connection, WriteStage::begin);
        body(connection);
        if (guard_) guard_(connection, WriteStage::beforeCommit);
      });
      postChange();
    } else {
      R result = db_.write([&](Connection& connection) -> R {
        if (guard_) guard_(connection, WriteStage::begin);
        R value = body(connection);
        if (guard_) guard_(connection, WriteStage::beforeCommit);
        return value;
      });
      postChange();
      return result;
    }
  }

  // As write, for a body whose files are staged before it: `afterCommit` runs between the commit
  // and the notification (installing what was staged), `afterFailure` when anything failed,
  // before the error is rethrown.
  template <class F>
  auto writeStaged(F&& body, const std::function<void()>& afterCommit,
                   const std::function<void()>& afterFailure) const {
    using R = std::invoke_result_t<F&, Connection&>;
    std::optional<R> result;
    try {
      result.emplace(db_.write([&](Connection& connection) -> R {
        if (guard_) guard_(connection, WriteStage::begin);
        R value = body(connection);
        if (guard_) guard_(connection, WriteStage::beforeCommit);
        return value;
      }));
    } catch (...) {
      afterFailure();
      throw;
    }
    afterCommit();
    postChange();
    return std::move(*result);
  }

  // Reads. A missing row is an empty result, never an error.
  std::optional<Note> note(const std::string& id) const;
  std::optional<std::int64_t> revision(const std::string& id) const;
  // Every note in the location, deleted ones included, most recently modified first.
  std::vector<Note> notesInLocation(NoteLocation location) const;
  // Delivers notesInLocation now, and again on `main` after every change of what it read.
  ObservationToken observeNotesInLocation(
      NoteLocation location, MainExecutor& main,
      std::function<void(const std::vector<Note>&)> onChange,
      std::function<void(std::exception_ptr)> onError = {}) const;

  // Creation, commits and copies.
  Note createNote(const std::string& text, Timestamp date,
                  std::optional<CaptureSource> captureSource = std::nullopt) const;
  // An id names the note's attachment folder and journal files: it must be a plain file name
  // (not empty, no "/", NUL or "\\", no leading "."), short enough for every file made from it.
  // Throws StoreError::invalidNoteId otherwise.
  static void requireValidNoteId(std::string_view id);
  Note commitText(const std::string& id, const std::string& text, std::int64_t baseRevision,
                  Timestamp date, bool keepModifiedAt) const;
  Note duplicateNote(const std::string& sourceId, Timestamp date) const;
  Note copyNote(const std::string& sourceId, const std::string& text, Timestamp date) const;
  // A copy that keeps the stored text of a note whose session text won: it takes over the
  // source's creation date, location, pins and the import identity of that text. `alsoInWrite`
  // runs in the copy's own write, so that a step that belongs with the copy lands with it or
  // not at all.
  using CopyStep = std::function<void(Connection&, const Note& copy)>;
  Note conflictCopy(const std::string& sourceId, const std::string& text, Timestamp date,
                    const CopyStep& alsoInWrite = {}) const;

  // Location and pins. Each changed note's revision goes up by one per step.
  void trash(const std::vector<std::string>& ids, Timestamp at) const;
  void archive(const std::vector<std::string>& ids, Timestamp at) const;
  void restore(const std::vector<std::string>& ids) const;
  // Where a note was and since when, so that an undone move puts it back exactly.
  struct Place {
    std::string noteId;
    NoteLocation location = NoteLocation::notes;
    std::optional<Timestamp> trashedAt;
    std::optional<Timestamp> archivedAt;
    bool operator==(const Place&) const = default;
  };
  // The current places of the notes, in the order given; noteNotFound for a missing one.
  std::vector<Place> places(const std::vector<std::string>& ids) const;
  // One write; noteNotFound (and nothing written) for a missing note.
  void setPlaces(const std::vector<Place>& places) const;
  // Without a tag path the global pin, with one the pin within that tag.
  void setPinned(const std::vector<std::string>& ids, bool pinned,
                 const std::optional<std::string>& tagPath = std::nullopt) const;
  void setPins(const std::vector<std::string>& ids, bool pinned,
               const std::vector<std::string>& tagPaths, bool global) const;

  // Permanent deletion: rows in one write that queues their files, then the notes' journal
  // entries, attachment and thumbnail folders after the commit, or at the next launch when a kill
  // comes between. File clean-up never throws.
  void deletePermanently(const std::vector<std::string>& ids) const;
  // Deletes only the listed notes that are in the trash; returns them in first-occurrence order.
  std::vector<std::string> deleteFromTrash(const std::vector<std::string>& ids) const;
  std::size_t emptyTrash() const;
  // For a note without a row: sets its journal aside and removes its folders. False (and
  // nothing changed) while the row exists.
  bool discardLeftovers(const std::string& id) const;

  // Wiki links; their rewrites are LinkRewrites'.
  using WikiLinkRewriteRule = kivo::WikiLinkRewriteRule;
  std::optional<WikiLinkResolver::Target> resolveWikiLink(const WikiLinkRef& ref,
                                                          const std::string& containingId) const;
  // Of the stored text, in any location; absent without a row.
  std::optional<LinkTargetState> linkTargetState(const std::string& id) const;

  // Tags; renames, deletes and note types are TagRewrites'.
  // Adds each tag to each note that lacks it (a subtag does not count), one write per tag.
  // Every tag is validated before anything is written.
  void addTag(const std::string& tag, const std::vector<std::string>& ids, TagPosition position,
              Timestamp date, bool keepModifiedAt) const;
  void addTags(const std::vector<std::string>& tags, const std::vector<std::string>& ids,
               TagPosition position, Timestamp date, bool keepModifiedAt) const;
  // Only the tag itself, not its subtags; a locked note is passed over when it lacks the tag.
  void removeTag(const std::string& tag, const std::vector<std::string>& ids, Timestamp date,
                 bool keepModifiedAt) const;
  void removeTags(const std::vector<std::string>& tags, const std::vector<std::string>& ids,
                  Timestamp date, bool keepModifiedAt) const;
  // An absent or empty icon clears it.
  void setTagIcon(const std::string& path, const std::optional<std::string>& iconName) const;
  // Only root tags are pinned; unpinning removes a tag that nothing else keeps.
  void setTagPinned(const std::string& path, bool pinned) const;
  // Notes that a tag operation would change: carrying the tag or a subtag, not trashed, locked
  // or read-only. A read.
  std::int64_t tagNoteCount(const std::string& path) const;
  void recordWorkspaceUse(const Workspace& workspace, Timestamp usedAt) const;

  // Observation and lookups.
  // Calls `onChange` on `main` after every committed change of the note table by this
  // process; pair it with the change notification for other processes.
  ObservationToken observeNotes(MainExecutor& main, std::function<void(std::exception_ptr)> onError,
                                std::function<void()> onChange) const;

  std::optional<std::int64_t> headingIndex(const std::string& noteId,
                                           std::string_view heading) const;
  std::optional<std::string> noteIdForTitle(std::string_view title) const;
  // The note imported from this Bear note.
  std::optional<std::string> noteIdForBearNote(const std::string& bearId) const;

  // Capture notes. recordNoteOpened goes straight to the database writer (no guard, no
  // notification) and does nothing for a missing, deleted or locked note.
  void recordNoteOpened(const std::string& noteId, Timestamp openedAt) const;
  // Moves a capture note to the trash only while it is in the notes location, unlocked and its
  // text is canonically equivalent to `expectedText` (line endings normalised); a store write.
  bool discardUntouchedCapture(const std::string& noteId, const std::string& expectedText,
                               Timestamp now) const;
  // Nothing for a missing note or one not made by capture; a stored value that is no source
  // throws NoteDecodingError.
  std::optional<CaptureSource> captureSource(const std::string& noteId) const;
  // Nothing until the first recorded opening, and for a locked note.
  std::optional<Timestamp> lastOpenedAt(const std::string& noteId) const;

  // The read-only flag; the editor's selection and folds are NoteEditorStates'. Raises the
  // revision once when the flag changes; noteNotFound for a missing or deleted note.
  void setReadOnly(const std::string& noteId, bool readOnly) const;

  // Recovered editor text. The text never goes into the source note: it goes into a recovery
  // note whose id is derived from the source id, the text and `baseRevision`, so that running
  // the same recovery again finds that note instead of making another. With a journal recovery
  // context, successive journals of one note get successive generations of that id. Throws
  // FileOperationError: fileWriteNoPermission for a locked source, or a missing one that may
  // not be recreated; fileWriteFileExists when the id is taken by another note;
  // fileWriteUnknown when the committed note does not read back as written.
  BrowserRecoveryResult saveRecoveredText(
      const std::string& sourceId, const std::string& text, std::int64_t baseRevision,
      Timestamp date, const std::optional<JournalRecoveryContext>& context = std::nullopt) const;
  // Whether text of a note without a row may be stored: only while the library has no notes
  // password, awaits none, and has no lock or unlock in progress.
  bool canRecreateMissingNote() const;

  // Every reference of the source, by external id.
  std::map<std::string, ExternalRef> externalRefs(const std::string& source) const;
  // Display paths of the tags the note is pinned in, by tag key.
  std::vector<std::string> pinnedTagPaths(const std::string& noteId) const;

  // History of notes that are not locked. Listing and reading are reads; writing a snapshot
  // goes straight to the database writer (no guard, no notification); the two restores are
  // store writes.
  // Newest first; a sealed row is listed without a preview.
  std::vector<NoteSnapshot> snapshots(const std::string& noteId) const;
  // SnapshotError::snapshotNotFound without the row; StoreError::noteLocked for a sealed one.
  std::string snapshotText(const std::string& snapshotId) const;
  // noteNotFound, noteLocked; nothing when the latest snapshot already holds the text.
  std::optional<NoteSnapshot> writeSnapshot(const std::string& noteId, const std::string& text,
                                            Timestamp takenAt) const override;
  // A new note in the notes location with the snapshot's text and copies of the source note's
  // attachment files (none when copying them fails). The source stays as it is.
  Note restoreSnapshotAsCopy(const std::string& snapshotId, Timestamp now) const;
  // Puts the snapshot's text into its note over `expectedRevision`, first keeping the text it
  // replaces in the history.
  Note replaceWithSnapshot(const std::string& snapshotId, std::int64_t expectedRevision,
                           Timestamp now) const;

  // Told once a delete for good committed, before its notes' files go (tests stop there).
  std::function<void()> rowsDeleted;

 private:
  void postChange() const;
  Note copyFlow(const std::string& sourceId, Timestamp date,
                const std::function<Note(Connection&, const std::string& newId)>& body) const;
  void removeQueuedNoteFiles() const;
  void removeNoteFolders(const std::vector<std::string>& ids) const;

  AppDatabase db_;
  std::shared_ptr<const ChangeNotifier> notifier_;
  AppPaths paths_;
  std::shared_ptr<AttachmentRetention> retention_;
  WriteGuard guard_;
};

}  // namespace kivo

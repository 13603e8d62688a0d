#include "store/note_store.h"

#include <cerrno>
#include <filesystem>
#include <set>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "attachments/attachment_files.h"
#include "db/database_observation.h"
#include "db/note_indexer.h"
#include "db/note_privacy.h"
#include "foundation/durable_file.h"
#include "foundation/folder_handle.h"
#include "foundation/text_normalization.h"
#include "foundation/uuid_v7.h"
#include "journal/edit_journal.h"
#include "parser/note_parser.h"
#include "store/note_file_cleanup.h"
#include "store/note_rows.h"
#include "store/search_purge.h"
#include "store/tag_text.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRevisionSQL = "SELECT revision FROM note WHERE id = ?";
constexpr const char* kNotesInLocationSQL =
    "SELECT * FROM note WHERE location = ? ORDER BY modifiedAt DESC";
constexpr const char* kCaptureSourceSQL = "UPDATE note SET captureSource = ? WHERE id = ?";
constexpr const char* kCommitSQL =
    "UPDATE note SET text = ?, modifiedAt = CASE WHEN ? THEN modifiedAt ELSE ? END,\n"
    "    revision = revision + 1 WHERE id = ? AND revision = ?";
constexpr const char* kTakeOverSourceSQL =
    "UPDATE note SET createdAt = ?, location = ?, trashedAt = ?, archivedAt = ?, "
    "isPinnedGlobal = ?\nWHERE id = ?";
constexpr const char* kTrashSQL =
    "UPDATE note SET location = 'trash', trashedAt = ?, revision = revision + 1 WHERE id = ?";
constexpr const char* kArchiveSQL =
    "UPDATE note SET location = 'archive', archivedAt = ?, trashedAt = NULL, "
    "revision = revision + 1 WHERE id = ?";
constexpr const char* kRestoreSQL =
    "UPDATE note SET location = 'notes', trashedAt = NULL, archivedAt = NULL, "
    "revision = revision + 1 WHERE id = ?";
constexpr const char* kSetPlaceSQL =
    "UPDATE note SET location = ?, trashedAt = ?, archivedAt = ?, revision = revision + 1 "
    "WHERE id = ?";
constexpr const char* kGlobalPinSQL =
    "UPDATE note SET isPinnedGlobal = ?, revision = revision + 1 WHERE id = ?";
constexpr const char* kTagByKeySQL = "SELECT id FROM tag WHERE pathKey = ?";
constexpr const char* kCarriesTagSQL =
    "SELECT EXISTS (SELECT 1 FROM note_tag WHERE noteId = ? AND tagId = ?)";
constexpr const char* kPinSQL = "INSERT OR IGNORE INTO note_pin (noteId, tagId) VALUES (?, ?)";
constexpr const char* kUnpinSQL = "DELETE FROM note_pin WHERE noteId = ? AND tagId = ?";
constexpr const char* kRaiseRevisionSQL = "UPDATE note SET revision = revision + 1 WHERE id = ?";
constexpr const char* kIsTrashedSQL = "SELECT location = 'trash' FROM note WHERE id = ?";
constexpr const char* kTrashedIdsSQL = "SELECT id FROM note WHERE location = 'trash'";
constexpr const char* kDeleteNoteSQL = "DELETE FROM note WHERE id = ?";

}  // namespace

NoteStore::NoteStore(AppDatabase db, std::shared_ptr<const ChangeNotifier> notifier, AppPaths paths)
    : db_(std::move(db)),
      notifier_(std::move(notifier)),
      paths_(std::move(paths)),
      retention_(std::make_shared<AttachmentRetention>()) {}

NoteStore NoteStore::withWriteGuard(WriteGuard guard) const {
  NoteStore derived = *this;
  if (!guard_) {
    derived.guard_ = std::move(guard);
  } else {
    derived.guard_ = [first = guard_, second = std::move(guard)](Connection& connection,
                                                                 WriteStage stage) {
      first(connection, stage);
      second(connection, stage);
    };
  }
  return derived;
}

void NoteStore::postChange() const {
  if (notifier_) notifier_->post();
}

std::optional<Note> NoteStore::note(const std::string& id) const {
  return db_.read([&](Connection& connection) { return Note::fetchOne(connection, id); });
}

std::optional<std::int64_t> NoteStore::revision(const std::string& id) const {
  return db_.read(
      [&](Connection& connection) { return connection.selectOne<std::int64_t>(kRevisionSQL, id); });
}

std::vector<Note> NoteStore::notesInLocation(NoteLocation location) const {
  return db_.read([&](Connection& connection) {
    return Note::fetchAll(connection, kNotesInLocationSQL, {std::string(rawValue(location))});
  });
}

ObservationToken NoteStore::observeNotesInLocation(
    NoteLocation location, MainExecutor& main,
    std::function<void(const std::vector<Note>&)> onChange,
    std::function<void(std::exception_ptr)> onError) const {
  DatabaseObservation<std::vector<Note>> observation([location](Connection& connection) {
    return Note::fetchAll(connection, kNotesInLocationSQL, {std::string(rawValue(location))});
  });
  return db_.observe(observation, main, std::move(onChange), std::move(onError));
}

// Creation, commits and copies.

void NoteStore::requireValidNoteId(std::string_view id) {
  // Room is left for the journal's suffixes (".jsonl.unreplayed.2" and the like).
  constexpr std::size_t kMaxNoteIdBytes = 200;
  if (!isSafeJournalNoteId(id) || id.size() > kMaxNoteIdBytes)
    throw StoreError::invalidNoteId(std::string(id));
}

Note NoteRows::insertNote(Connection& connection, const std::optional<std::string>& id,
                          const std::string& text, Timestamp date,
                          std::optional<CaptureSource> captureSource) {
  if (id) NoteStore::requireValidNoteId(*id);
  Note note;
  note.id = id ? *id : newUUIDv7(date);
  note.text = TextNormalization::normalizeLineEndings(text);
  note.createdAt = roundToMilliseconds(date);
  note.modifiedAt = note.createdAt;
  note.location = NoteLocation::notes;
  note.revision = 1;
  note.insert(connection);
  if (captureSource) connection.execute(kCaptureSourceSQL, rawValue(*captureSource), note.id);
  NoteIndexer::index(note.id, note.text, connection);
  return NoteRows::readBack(connection, note.id);
}

Note NoteStore::createNote(const std::string& text, Timestamp date,
                           std::optional<CaptureSource> captureSource) const {
  return write([&](Connection& connection) {
    return NoteRows::insertNote(connection, std::nullopt, text, date, captureSource);
  });
}

Note NoteStore::commitText(const std::string& id, const std::string& text,
                           std::int64_t baseRevision, Timestamp date, bool keepModifiedAt) const {
  return write([&](Connection& connection) {
    return NoteRows::writeText(connection, id, text, baseRevision, date, keepModifiedAt);
  });
}

Note NoteRows::writeText(Connection& connection, const std::string& id, const std::string& text,
                         std::int64_t baseRevision, Timestamp date, bool keepModifiedAt) {
  NotePrivacy::requireNoPendingTransition(id, connection);
  auto stored = Note::fetchOne(connection, id);
  if (!stored) throw StoreError::noteNotFound(id);
  if (stored->isLocked) throw StoreError::noteLocked(id);
  std::string normalized = TextNormalization::normalizeLineEndings(text);
  int changed = connection.execute(kCommitSQL, normalized, keepModifiedAt,
                                   roundToMilliseconds(date), id, baseRevision);
  if (changed < 1) NoteRows::failStaleWrite(connection, id);
  NoteIndexer::index(id, normalized, connection);
  return NoteRows::readBack(connection, id);
}

Note NoteStore::copyFlow(
    const std::string& sourceId, Timestamp date,
    const std::function<Note(Connection&, const std::string& newId)>& body) const {
  const std::string newId = newUUIDv7(date);
  AttachmentFiles files(paths_, db_);
  // Copied before the transaction so the writer is not held while files are copied.
  std::optional<AttachmentFiles::Staged> staged = files.copyAttachments(sourceId, newId);
  Note copy;
  try {
    copy = write([&](Connection& connection) {
      if (staged) files.recordStaging(*staged, std::nullopt, connection);
      return body(connection, newId);
    });
  } catch (...) {
    if (staged) files.discard(*staged);
    throw;
  }
  if (staged) files.finishStaged(*staged);
  return copy;
}

namespace {

Note insertCopy(Connection& connection, const std::string& sourceId, const std::string& newId,
                const std::optional<std::string>& text, Timestamp date) {
  auto source = Note::fetchOne(connection, sourceId);
  if (!source) throw StoreError::noteNotFound(sourceId);
  if (source->isLocked) throw StoreError::noteLocked(sourceId);
  return NoteRows::insertNote(connection, newId, text ? *text : source->text, date);
}

}  // namespace

Note NoteStore::duplicateNote(const std::string& sourceId, Timestamp date) const {
  return copyFlow(sourceId, date, [&](Connection& connection, const std::string& newId) {
    return insertCopy(connection, sourceId, newId, std::nullopt, date);
  });
}

Note NoteStore::copyNote(const std::string& sourceId, const std::string& text,
                         Timestamp date) const {
  return copyFlow(sourceId, date, [&](Connection& connection, const std::string& newId) {
    return insertCopy(connection, sourceId, newId, text, date);
  });
}

Note NoteStore::conflictCopy(const std::string& sourceId, const std::string& text,
                             Timestamp date, const CopyStep& alsoInWrite) const {
  return copyFlow(sourceId, date, [&](Connection& connection, const std::string& newId) {
    Note copy = insertCopy(connection, sourceId, newId, text, date);
    if (auto source = Note::fetchOne(connection, sourceId)) {
      connection.execute(kTakeOverSourceSQL, source->createdAt, rawValue(source->location),
                         source->trashedAt, source->archivedAt, source->isPinnedGlobal, newId);
      // Only pins on tags that the copy's own text carries; its note_tag rows exist already.
      connection.execute(NoteRows::kTakeOverPinsSQL, newId, sourceId, newId);
      copy = NoteRows::readBack(connection, newId);
    }
    // An import source whose last imported text is the one now kept in the copy follows it.
    connection.execute(NoteRows::kTakeOverImportSQL, copy.id, copy.revision, sourceId,
                       ExternalRef::textHash(copy.text));
    if (alsoInWrite) alsoInWrite(connection, copy);
    return copy;
  });
}

// Location and pins.

std::vector<std::string> NoteRows::distinctIds(const std::vector<std::string>& ids) {
  std::vector<std::string> result;
  std::unordered_set<std::string> seen;
  for (const auto& id : ids) {
    if (seen.insert(id).second) result.push_back(id);
  }
  return result;
}

std::vector<Note> NoteRows::fetchNotes(Connection& connection,
                                       const std::vector<std::string>& ids) {
  std::vector<Note> notes;
  for (const auto& id : NoteRows::distinctIds(ids))
    notes.push_back(NoteRows::readBack(connection, id));
  return notes;
}

Note NoteRows::readBack(Connection& connection, const std::string& id) {
  auto note = Note::fetchOne(connection, id);
  if (!note) throw StoreError::noteNotFound(id);
  return *note;
}

void NoteRows::failStaleWrite(Connection& connection, const std::string& id) {
  auto current = connection.selectOne<std::int64_t>(kRevisionSQL, id);
  if (!current) throw StoreError::noteNotFound(id);
  throw StoreError::revisionConflict(*current);
}

void NoteRows::removeUnusedTags(Connection& connection) {
  connection.execute(NoteRows::kTagCleanupSQL);
}

void NoteRows::updateNotes(Connection& connection, const std::vector<std::string>& ids,
                           std::string_view sql, const std::optional<Timestamp>& date) {
  for (const auto& id : NoteRows::distinctIds(ids)) {
    int changed = date ? connection.execute(sql, *date, id) : connection.execute(sql, id);
    if (changed == 0) throw StoreError::noteNotFound(id);
  }
}

void NoteRows::trashNotes(Connection& connection, const std::vector<std::string>& ids,
                          Timestamp at) {
  updateNotes(connection, ids, kTrashSQL, roundToMilliseconds(at));
}

void NoteStore::trash(const std::vector<std::string>& ids, Timestamp at) const {
  write([&](Connection& connection) { NoteRows::trashNotes(connection, ids, at); });
}

void NoteStore::archive(const std::vector<std::string>& ids, Timestamp at) const {
  write([&](Connection& connection) {
    NoteRows::updateNotes(connection, ids, kArchiveSQL, roundToMilliseconds(at));
  });
}

namespace {

// A note back from the trash has its picture rows as its text links them: a row deleted while
// it lay there (its deletion elsewhere reached this library) comes back with it.
void relinkAttachments(Connection& connection, const std::string& id) {
  const std::optional<Note> note = Note::fetchOne(connection, id);
  if (!note || note->isLocked || note->location == NoteLocation::trash) return;
  const NoteMetadata metadata = NoteParser::metadata(note->text);
  const std::set<std::string> linked = NoteIndexer::linkedAttachmentKeys(metadata);
  bool letGo = false;
  auto deleted = connection.prepare(
      "SELECT filenameKey FROM attachment WHERE noteId = ? AND deletedAt IS NOT NULL");
  deleted.bindAll(id);
  while (!letGo && deleted.step()) letGo = linked.contains(deleted.columnText(0));
  if (letGo)
    NoteIndexer::syncAttachments(id, metadata, false, connection, NoteIndexer::currentTime());
}

}  // namespace

void NoteStore::restore(const std::vector<std::string>& ids) const {
  write([&](Connection& connection) {
    NoteRows::updateNotes(connection, ids, kRestoreSQL, std::nullopt);
    for (const std::string& id : ids) relinkAttachments(connection, id);
  });
}

std::vector<NoteStore::Place> NoteStore::places(const std::vector<std::string>& ids) const {
  return db_.read([&](Connection& connection) {
    std::vector<Place> found;
    for (const auto& id : ids) {
      const std::optional<Note> note = Note::fetchOne(connection, id);
      if (!note) throw StoreError::noteNotFound(id);
      found.push_back({note->id, note->location, note->trashedAt, note->archivedAt});
    }
    return found;
  });
}

void NoteStore::setPlaces(const std::vector<Place>& places) const {
  write([&](Connection& connection) {
    for (const Place& place : places) {
      const auto round = [](const std::optional<Timestamp>& at) {
        return at ? std::optional<Timestamp>(roundToMilliseconds(*at)) : std::nullopt;
      };
      if (connection.execute(kSetPlaceSQL, std::string(rawValue(place.location)),
                             round(place.trashedAt), round(place.archivedAt), place.noteId) == 0)
        throw StoreError::noteNotFound(place.noteId);
      relinkAttachments(connection, place.noteId);
    }
  });
}

void NoteStore::setPinned(const std::vector<std::string>& ids, bool pinned,
                          const std::optional<std::string>& tagPath) const {
  if (tagPath) {
    setPins(ids, pinned, {*tagPath}, false);
  } else {
    setPins(ids, pinned, {}, true);
  }
}

void NoteStore::setPins(const std::vector<std::string>& ids, bool pinned,
                        const std::vector<std::string>& tagPaths, bool global) const {
  write([&](Connection& connection) {
    for (const auto& path : tagPaths) {
      auto tagId = connection.selectOne<std::string>(kTagByKeySQL, tagKey(path));
      if (!tagId) throw StoreError::tagNotFound(path);
      for (const auto& note : NoteRows::fetchNotes(connection, ids)) {
        if (pinned) {
          auto carries = connection.selectOne<bool>(kCarriesTagSQL, note.id, *tagId);
          if (!carries || !*carries) throw StoreError::noteNotTagged(note.id, path);
          connection.execute(kPinSQL, note.id, *tagId);
        } else {
          connection.execute(kUnpinSQL, note.id, *tagId);
        }
        connection.execute(kRaiseRevisionSQL, note.id);
      }
      // An unpin may have ended the last use of the tag.
      NoteRows::removeUnusedTags(connection);
    }
    if (global) {
      for (const auto& id : NoteRows::distinctIds(ids)) {
        if (connection.execute(kGlobalPinSQL, pinned, id) == 0) throw StoreError::noteNotFound(id);
      }
    }
  });
}

// Permanent deletion.

void NoteRows::deleteNoteRows(Connection& connection, const std::vector<std::string>& ids) {
  SearchPurge::removeInBulk(connection, ids.size(), [&] {
    for (const auto& id : ids) {
      // A refusal rolls back the whole call, so rows deleted before it come back.
      NotePrivacy::requireNoPendingTransition(id, connection);
      connection.execute(kDeleteNoteSQL, id);
      NoteFileCleanup::queue(connection, id);
    }
  });
  NoteRows::removeUnusedTags(connection);
}

void NoteStore::deletePermanently(const std::vector<std::string>& ids) const {
  auto deleted = write([&](Connection& connection) {
    std::vector<std::string> found;
    for (const auto& note : NoteRows::fetchNotes(connection, ids)) found.push_back(note.id);
    NoteRows::deleteNoteRows(connection, found);
    return found;
  });
  removeQueuedNoteFiles();
}

std::vector<std::string> NoteStore::deleteFromTrash(const std::vector<std::string>& ids) const {
  auto deleted = write([&](Connection& connection) {
    std::vector<std::string> kept;
    for (const auto& id : NoteRows::distinctIds(ids)) {
      auto trashed = connection.selectOne<bool>(kIsTrashedSQL, id);
      if (trashed && *trashed) kept.push_back(id);
    }
    NoteRows::deleteNoteRows(connection, kept);
    return kept;
  });
  removeQueuedNoteFiles();
  return deleted;
}

std::size_t NoteStore::emptyTrash() const {
  auto deleted = write([&](Connection& connection) {
    std::vector<std::string> ids;
    {
      auto statement = connection.prepare(kTrashedIdsSQL);
      while (statement.step()) ids.push_back(statement.columnText(0));
    }
    NoteRows::deleteNoteRows(connection, ids);
    return ids;
  });
  removeQueuedNoteFiles();
  return deleted.size();
}

bool NoteStore::discardLeftovers(const std::string& id) const {
  // The id names journal files and folders: anything but a plain name could reach outside.
  if (!isSafeFileName(id)) throw FileError("discard leftovers of", id, EINVAL);
  auto row = db_.read([&](Connection& connection) { return Note::fetchOne(connection, id); });
  if (row) return false;
  if (auto link = firstSymbolicLink(paths_.root, paths_.journalURL()))
    throw FileError("set aside the journal of", *link, ELOOP);
  EditJournal::setAsideJournal(id, paths_.journalURL());
  removeNoteFolders({id});
  return true;
}

void NoteStore::removeQueuedNoteFiles() const {
  if (rowsDeleted) rowsDeleted();
  try {
    NoteFileCleanup::run(db_, paths_);
  } catch (const std::exception& error) {
    // Still queued: the next launch removes them.
    Log::of("store").error(std::string("deleted notes' files not removed yet: ") + error.what());
  }
}

void NoteStore::removeNoteFolders(const std::vector<std::string>& ids) const {
  for (const auto& id : ids) {
    // A row's id becomes a folder name: "", ".." or a "/" would point at other folders.
    if (!isSafeFileName(id)) {
      Log::of("store").error("note " + id +
                             ": files not removed: the identifier is not a file name");
      continue;
    }
    NoteFileCleanup::removeFiles(paths_.root,
                                 {paths_.attachmentsURL() / id, paths_.thumbnailsURL() / id}, id);
  }
}

}  // namespace kivo

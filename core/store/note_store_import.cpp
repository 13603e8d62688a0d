#include <set>

#include "attachments/attachment_files.h"
#include "db/note_indexer.h"
#include "db/note_privacy.h"
#include "foundation/canonical_key.h"
#include "foundation/text_normalization.h"
#include "foundation/uuid_v7.h"
#include "parser/note_parser.h"
#include "parser/tag_scanner.h"
#include "store/import_records.h"
#include "store/note_rows.h"
#include "store/note_store.h"
#include "store/tag_text.h"

namespace kivo {
namespace {

constexpr const char* kExternalRefsSQL =
    "SELECT externalId, noteId, lastSeenModified, lastSeenHash, lastSeenTextHash, lastSeenMeta,\n"
    "    importedRevision, importedTextHash\nFROM external_ref WHERE source = ?";
constexpr const char* kPinnedTagPathsSQL =
    "SELECT tag.displayPath FROM note_pin JOIN tag ON tag.id = note_pin.tagId\n"
    "WHERE note_pin.noteId = ? ORDER BY tag.pathKey";
constexpr const char* kTombstoneSQL =
    "SELECT noteId IS NULL FROM external_ref WHERE source = ? AND externalId = ?";
// The two upserts differ only in whether the stored text hash is replaced; both are fixed text.
#define KIVO_UPSERT_REF(textHash)                                                             \
  "INSERT INTO external_ref (source, externalId, noteId, lastSeenModified, lastSeenHash,\n"   \
  "    lastSeenTextHash, lastSeenMeta, importedRevision, importedTextHash)\n"                 \
  "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)\n"                                                      \
  "ON CONFLICT(source, externalId) DO UPDATE SET noteId = excluded.noteId,\n"                 \
  "    lastSeenModified = excluded.lastSeenModified, lastSeenHash = excluded.lastSeenHash,\n" \
  "    lastSeenTextHash = excluded.lastSeenTextHash, lastSeenMeta = excluded.lastSeenMeta,\n" \
  "    importedRevision = excluded.importedRevision,\n"                                       \
  "    importedTextHash = " textHash
constexpr const char* kUpsertWithTextSQL = KIVO_UPSERT_REF("excluded.importedTextHash");
constexpr const char* kUpsertKeepingTextSQL = KIVO_UPSERT_REF("external_ref.importedTextHash");
#undef KIVO_UPSERT_REF

constexpr const char* kTagByKeySQL = "SELECT id FROM tag WHERE pathKey = ?";
constexpr const char* kPinSQL = "INSERT OR IGNORE INTO note_pin (noteId, tagId) VALUES (?, ?)";
constexpr const char* kUnpinAllSQL = "DELETE FROM note_pin WHERE noteId = ?";
constexpr const char* kUpdateImportedSQL =
    "UPDATE note SET text = COALESCE(?, text), modifiedAt = ?, location = ?, trashedAt = ?,\n"
    "    archivedAt = ?, isPinnedGlobal = ?, isReadOnly = ?, revision = revision + 1\n"
    "WHERE id = ? AND revision = ?";

// The location dates a draft's location implies, from its rounded modification date.
struct LocationDates {
  std::optional<Timestamp> trashedAt;
  std::optional<Timestamp> archivedAt;
};

LocationDates locationDates(const ImportedNoteDraft& draft) {
  Timestamp modified = roundToMilliseconds(draft.modifiedAt);
  switch (draft.location) {
    case NoteLocation::trash:
      return {modified, std::nullopt};
    case NoteLocation::archive:
      return {std::nullopt, modified};
    case NoteLocation::notes:
      break;
  }
  return {};
}

// Pins only where the text carries the tag; a pin whose tag has no row is passed over.
void applyPins(Connection& connection, const std::string& noteId,
               const std::vector<std::string>& pins, std::string_view text) {
  for (const auto& pin : tagKeysOfText(pins, text).carried) {
    auto tagId = connection.selectOne<std::string>(kTagByKeySQL, tagPinKey(pin));
    if (tagId) connection.execute(kPinSQL, noteId, *tagId);
  }
}

}  // namespace

// MARK: Records

std::map<std::string, ExternalRef> ImportRecords::externalRefs(Connection& connection,
                                                               const std::string& source) {
  std::map<std::string, ExternalRef> refs;
  auto statement = connection.prepare(kExternalRefsSQL);
  statement.bindAll(source);
  while (statement.step()) {
    ExternalRef ref;
    ref.source = source;
    ref.externalId = statement.columnText(0);
    ref.noteId = statement.column<std::optional<std::string>>(1);
    ref.lastSeenModified = statement.column<std::optional<Timestamp>>(2);
    ref.lastSeenHash = statement.column<std::optional<std::string>>(3);
    ref.lastSeenTextHash = statement.column<std::optional<std::string>>(4);
    if (!statement.isNull(5)) {
      // An unreadable record only means the importer merges as if nothing had been seen.
      try {
        ref.lastSeenMeta = SourceMetadata::fromJson(statement.columnTextView(5));
      } catch (const SourceMetadataDecodingError&) {
      }
    }
    ref.importedRevision = statement.column<std::optional<std::int64_t>>(6);
    ref.importedTextHash = statement.column<std::optional<std::string>>(7);
    refs.insert_or_assign(ref.externalId, std::move(ref));
  }
  return refs;
}

std::map<std::string, ExternalRef> NoteStore::externalRefs(const std::string& source) const {
  return db_.read(
      [&](Connection& connection) { return ImportRecords::externalRefs(connection, source); });
}

std::vector<std::string> ImportRecords::pinnedTagPaths(Connection& connection,
                                                       const std::string& noteId) {
  std::vector<std::string> paths;
  auto statement = connection.prepare(kPinnedTagPathsSQL);
  statement.bindAll(noteId);
  while (statement.step()) paths.push_back(statement.columnText(0));
  return paths;
}

std::vector<std::string> NoteStore::pinnedTagPaths(const std::string& noteId) const {
  return db_.read(
      [&](Connection& connection) { return ImportRecords::pinnedTagPaths(connection, noteId); });
}

void ImportRecords::recordExternalRef(Connection& connection, const ExternalRefWrite& write,
                                      const Note& note, bool importedText) {
  auto tombstone = connection.selectOne<bool>(kTombstoneSQL, write.source, write.externalId);
  if (tombstone && *tombstone)
    throw StoreError::externalRefTombstoned(write.source, write.externalId);
  std::optional<std::string> textHash;
  if (importedText) textHash = ExternalRef::textHash(note.text);
  connection.execute(importedText ? kUpsertWithTextSQL : kUpsertKeepingTextSQL, write.source,
                     write.externalId, note.id, roundToMilliseconds(write.lastSeenModified),
                     write.lastSeenHash, write.lastSeenTextHash, write.lastSeenMeta.jsonText(),
                     note.revision, textHash);
}

// MARK: Writes

namespace {

// One import transaction under the store's guard; the staged batch is recorded in it, installed
// after the commit or discarded on failure, and the change posted last.
Note importWrite(const NoteStore& store, const AttachmentFiles* files,
                 const AttachmentFiles::Staged* staged,
                 const std::function<Note(Connection&)>& body) {
  // The guard runs here too: an importer must not write into a library that, for instance,
  // a newer build has migrated.
  return store.writeStaged(
      [&](Connection& connection) {
        if (staged) files->recordStaging(*staged, std::nullopt, connection);
        return body(connection);
      },
      [&] {
        if (staged) files->finishStaged(*staged);
      },
      [&] {
        if (staged) files->discard(*staged);
      });
}

}  // namespace

Note ImportRecords::importNote(const NoteStore& store, const ImportedNoteDraft& draft,
                               const std::optional<ExternalRefWrite>& write) {
  const std::string id = newUUIDv7(draft.createdAt);
  AttachmentFiles files(store.paths(), store.db());
  AttachmentFiles::Staged staged = files.stage(id, draft.attachments);
  return importWrite(store, &files, &staged, [&](Connection& connection) {
    return ImportRecords::insertImportedNote(connection, draft, id, write);
  });
}

Note ImportRecords::reimportNote(const NoteStore& store, const std::string& id,
                                 const ImportedNoteDraft& draft, std::int64_t expectedRevision,
                                 const std::optional<ExternalRefWrite>& write) {
  AttachmentFiles files(store.paths(), store.db());
  AttachmentFiles::Staged staged = files.stage(id, draft.attachments);
  const std::string text = TextNormalization::normalizeLineEndings(draft.text);
  return importWrite(store, &files, &staged, [&](Connection& connection) {
    return ImportRecords::writeImportedNote(connection, id, draft, text, expectedRevision, write);
  });
}

Note ImportRecords::updateImportedNote(const NoteStore& store, const std::string& id,
                                       const ImportedNoteDraft& draft,
                                       std::int64_t expectedRevision,
                                       const std::optional<ExternalRefWrite>& write) {
  return importWrite(store, nullptr, nullptr, [&](Connection& connection) {
    return ImportRecords::writeImportedNote(connection, id, draft, std::nullopt, expectedRevision,
                                            write);
  });
}

Note ImportRecords::insertImportedNote(Connection& connection, const ImportedNoteDraft& draft,
                                       const std::string& id,
                                       const std::optional<ExternalRefWrite>& write) {
  NoteStore::requireValidNoteId(id);
  Note note;
  note.id = id;
  note.text = TextNormalization::normalizeLineEndings(draft.text);
  note.createdAt = roundToMilliseconds(draft.createdAt);
  note.modifiedAt = roundToMilliseconds(draft.modifiedAt);
  note.location = draft.location;
  auto dates = locationDates(draft);
  note.trashedAt = dates.trashedAt;
  note.archivedAt = dates.archivedAt;
  note.isPinnedGlobal = draft.isPinnedGlobal;
  note.isReadOnly = draft.isReadOnly;
  note.revision = 1;
  note.insert(connection);
  NoteIndexer::index(id, note.text, connection);
  applyPins(connection, id, draft.tagPins, note.text);
  Note stored = NoteRows::readBack(connection, id);
  if (write) ImportRecords::recordExternalRef(connection, *write, stored, true);
  return stored;
}

Note ImportRecords::writeImportedNote(Connection& connection, const std::string& id,
                                      const ImportedNoteDraft& draft,
                                      const std::optional<std::string>& text,
                                      std::int64_t expectedRevision,
                                      const std::optional<ExternalRefWrite>& write) {
  NotePrivacy::requireNoPendingTransition(id, connection);
  auto existing = Note::fetchOne(connection, id);
  if (!existing) throw StoreError::noteNotFound(id);
  // Read-only notes are updated too: the flag belongs to the source as much as the text does.
  if (existing->isLocked) throw StoreError::noteLocked(id);
  auto dates = locationDates(draft);
  int changed = connection.execute(kUpdateImportedSQL, text, roundToMilliseconds(draft.modifiedAt),
                                   rawValue(draft.location), dates.trashedAt, dates.archivedAt,
                                   draft.isPinnedGlobal, draft.isReadOnly, id, expectedRevision);
  if (changed < 1) NoteRows::failStaleWrite(connection, id);
  if (text) NoteIndexer::index(id, *text, connection);
  Note stored = NoteRows::readBack(connection, id);
  connection.execute(kUnpinAllSQL, id);
  applyPins(connection, id, draft.tagPins, stored.text);
  NoteRows::removeUnusedTags(connection);
  if (write) ImportRecords::recordExternalRef(connection, *write, stored, text.has_value());
  return stored;
}

}  // namespace kivo

#include "db/library_schema.h"

#include <array>
#include <string>
#include <string_view>

#include "db/note_indexer.h"
#include "db/sync_schema.h"
#include "foundation/filename_key.h"
#include "foundation/search_fold.h"
#include "foundation/uuid_v7.h"
#include "parser/note_parser.h"
#include "parser/note_type.h"

namespace kivo {
namespace {

// Every row of a query's first N text columns, read in full before the caller writes.
template <std::size_t N>
std::vector<std::array<std::string, N>> textRows(Connection& c, const char* sql) {
  std::vector<std::array<std::string, N>> rows;
  auto statement = c.prepare(sql);
  while (statement.step()) {
    auto& row = rows.emplace_back();
    for (std::size_t i = 0; i < N; ++i) row[i] = statement.columnText(static_cast<int>(i));
  }
  return rows;
}

std::string lineFeedsToSpaces(std::string text) {
  for (auto& ch : text)
    if (ch == '\n') ch = ' ';
  return text;
}

// Existing notes get the derived rows that notes written from now on get from the indexer.
void fillDerivedRows(Connection& c) {
  auto now = NoteIndexer::currentTime();
  for (const auto& [id, text] : textRows<2>(c, "SELECT id, text FROM note ORDER BY rowid"))
    NoteIndexer::writeDerivedRows(id, NoteParser::metadata(text), c, now);
}

void fillSearchContent(Connection& c) {
  for (const auto& [id, title, text, names] : textRows<4>(
           c,
           "SELECT n.id, n.title, n.text, COALESCE(s.attachmentNames, '') FROM note n "
           "LEFT JOIN note_stats s ON s.noteId = n.id WHERE n.isLocked = 0 ORDER BY n.rowid")) {
    c.execute(
        "INSERT INTO note_search_content (noteId, title, body, attachmentNames) "
        "VALUES (?, ?, ?, ?)",
        id, title, NoteParser::searchText(text), lineFeedsToSpaces(names));
  }
}

void foldSearchContent(Connection& c) {
  for (const auto& [id, title, text, names] :
       textRows<4>(c,
                   "SELECT c.noteId, n.title, n.text, COALESCE(s.attachmentNames, '') "
                   "FROM note_search_content c JOIN note n ON n.id = c.noteId "
                   "LEFT JOIN note_stats s ON s.noteId = c.noteId ORDER BY c.rowid")) {
    c.execute(
        "UPDATE note_search_content SET title = ?, body = ?, attachmentNames = ? WHERE noteId = ?",
        searchFold(title), searchFold(text), searchFold(lineFeedsToSpaces(names)), id);
  }
}

void fillAttachments(Connection& c) {
  auto now = NoteIndexer::currentTime();
  for (const auto& [id, text, createdAt] : textRows<3>(
           c, "SELECT id, text, createdAt FROM note WHERE isLocked = 0 ORDER BY createdAt, id")) {
    for (const auto& attachment : NoteParser::metadata(text).attachments) {
      c.execute(
          "INSERT INTO attachment (id, noteId, filename, filenameKey, createdAt, updatedAt) "
          "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(noteId, filenameKey) DO NOTHING",
          newUUIDv7(now), id, attachment.filename, FilenameKey::make(attachment.filename),
          createdAt, now);
    }
  }
}

void fillNoteTypes(Connection& c) {
  std::vector<std::pair<std::string, std::string>> typed;
  for (const auto& [id, text] :
       textRows<2>(c, "SELECT id, text FROM note WHERE isLocked = 0 ORDER BY rowid")) {
    if (auto type = noteTypeFromTags(NoteParser::metadata(text).tags))
      typed.emplace_back(id, std::string(rawValue(*type)));
  }
  for (const auto& [id, type] : typed)
    c.execute("UPDATE note SET noteType = ? WHERE id = ?", type, id);
}

void v1(Connection& c) {
  c.executeScript(R"(
CREATE TABLE note (
  id TEXT PRIMARY KEY,
  text TEXT,
  title TEXT NOT NULL DEFAULT '',
  titleKey TEXT NOT NULL DEFAULT '',
  subtitle TEXT NOT NULL DEFAULT '',
  createdAt DATETIME NOT NULL,
  modifiedAt DATETIME NOT NULL,
  location TEXT NOT NULL DEFAULT 'notes' CHECK(location IN ('notes','archive','trash')),
  trashedAt DATETIME,
  archivedAt DATETIME,
  isPinnedGlobal BOOLEAN NOT NULL DEFAULT 0,
  isReadOnly BOOLEAN NOT NULL DEFAULT 0,
  isLocked BOOLEAN NOT NULL DEFAULT 0,
  encryptedPayload BLOB,
  revision INTEGER NOT NULL DEFAULT 1,
  deletedAt DATETIME
);
CREATE INDEX note_on_modifiedAt ON note(modifiedAt);
CREATE INDEX note_on_titleKey ON note(titleKey);
CREATE TABLE note_ui_state (
  noteId TEXT PRIMARY KEY REFERENCES note(id) ON DELETE CASCADE,
  foldState TEXT,
  selection TEXT,
  scrollTop DOUBLE
);
CREATE TABLE setting (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)");
}

void v2(Connection& c) {
  c.executeScript(R"(
CREATE TABLE new_note (
  id TEXT PRIMARY KEY,
  text TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL DEFAULT '',
  titleKey TEXT NOT NULL DEFAULT '',
  subtitle TEXT NOT NULL DEFAULT '',
  createdAt DATETIME NOT NULL,
  modifiedAt DATETIME NOT NULL,
  location TEXT NOT NULL DEFAULT 'notes' CHECK(location IN ('notes','archive','trash')),
  trashedAt DATETIME,
  archivedAt DATETIME,
  isPinnedGlobal BOOLEAN NOT NULL DEFAULT 0,
  isReadOnly BOOLEAN NOT NULL DEFAULT 0,
  isLocked BOOLEAN NOT NULL DEFAULT 0,
  encryptedPayload BLOB,
  revision INTEGER NOT NULL DEFAULT 1,
  deletedAt DATETIME
);
INSERT INTO new_note (id, text, title, titleKey, subtitle, createdAt, modifiedAt, location,
                      trashedAt, archivedAt, isPinnedGlobal, isReadOnly, isLocked,
                      encryptedPayload, revision, deletedAt)
  SELECT id, COALESCE(text, ''), title, titleKey, subtitle, createdAt, modifiedAt, location,
         trashedAt, archivedAt, isPinnedGlobal, isReadOnly, isLocked, encryptedPayload, revision,
         deletedAt
  FROM note;
DROP TABLE note;
ALTER TABLE new_note RENAME TO note;
CREATE INDEX note_on_modifiedAt ON note(modifiedAt);
CREATE INDEX note_on_titleKey ON note(titleKey);
CREATE TABLE tag (
  id TEXT PRIMARY KEY,
  pathKey TEXT NOT NULL UNIQUE,
  displayPath TEXT NOT NULL,
  iconName TEXT,
  isPinned BOOLEAN NOT NULL DEFAULT 0,
  sortIndex INTEGER
);
CREATE TABLE note_tag (
  noteId TEXT NOT NULL REFERENCES note(id) ON DELETE CASCADE,
  tagId TEXT NOT NULL REFERENCES tag(id) ON DELETE CASCADE,
  isDirect BOOLEAN NOT NULL,
  PRIMARY KEY (noteId, tagId)
);
CREATE INDEX note_tag_on_tagId ON note_tag(tagId);
CREATE TABLE note_pin (
  noteId TEXT NOT NULL REFERENCES note(id) ON DELETE CASCADE,
  tagId TEXT NOT NULL REFERENCES tag(id) ON DELETE CASCADE,
  PRIMARY KEY (noteId, tagId)
);
CREATE INDEX note_pin_on_tagId ON note_pin(tagId);
CREATE TABLE wiki_link (
  sourceNoteId TEXT NOT NULL REFERENCES note(id) ON DELETE CASCADE,
  ordinal INTEGER NOT NULL,
  targetKey TEXT NOT NULL,
  targetTitle TEXT NOT NULL,
  targetHeading TEXT,
  alias TEXT,
  PRIMARY KEY (sourceNoteId, ordinal)
);
CREATE INDEX wiki_link_on_targetKey ON wiki_link(targetKey);
CREATE TABLE heading (
  noteId TEXT NOT NULL REFERENCES note(id) ON DELETE CASCADE,
  ordinal INTEGER NOT NULL,
  level INTEGER NOT NULL,
  text TEXT NOT NULL,
  line INTEGER NOT NULL,
  PRIMARY KEY (noteId, ordinal)
);
CREATE TABLE note_stats (
  noteId TEXT PRIMARY KEY REFERENCES note(id) ON DELETE CASCADE,
  openTodos INTEGER NOT NULL DEFAULT 0,
  doneTodos INTEGER NOT NULL DEFAULT 0,
  hasCode BOOLEAN NOT NULL DEFAULT 0,
  hasImages BOOLEAN NOT NULL DEFAULT 0,
  hasFiles BOOLEAN NOT NULL DEFAULT 0,
  isEmpty BOOLEAN NOT NULL DEFAULT 1,
  attachmentNames TEXT NOT NULL DEFAULT ''
);
)");
}

void v2b(Connection& c) {
  c.executeScript("ALTER TABLE note_stats ADD COLUMN firstImage TEXT");
  fillDerivedRows(c);
}

void v3(Connection& c) {
  c.executeScript(R"(
CREATE TABLE external_ref (
  source TEXT NOT NULL,
  externalId TEXT NOT NULL,
  noteId TEXT REFERENCES note(id) ON DELETE SET NULL,
  lastSeenModified DATETIME,
  lastSeenHash TEXT,
  lastSeenTextHash TEXT,
  lastSeenMeta TEXT,
  importedRevision INTEGER,
  importedTextHash TEXT,
  PRIMARY KEY (source, externalId)
);
CREATE INDEX external_ref_on_noteId ON external_ref(noteId);
CREATE TABLE staging_batch (
  id TEXT PRIMARY KEY,
  noteId TEXT NOT NULL,
  replacing BOOLEAN NOT NULL,
  filenames TEXT NOT NULL,
  createdAt DATETIME NOT NULL
);
)");
}

void v4(Connection& c) {
  c.executeScript(R"(
CREATE TABLE note_search_content (
  rowid INTEGER PRIMARY KEY,
  noteId TEXT NOT NULL UNIQUE REFERENCES note(id) ON DELETE CASCADE,
  title TEXT NOT NULL DEFAULT '',
  body TEXT NOT NULL DEFAULT '',
  attachmentNames TEXT NOT NULL DEFAULT '',
  ocrText TEXT NOT NULL DEFAULT ''
);
CREATE VIRTUAL TABLE note_fts USING fts5(
  title, body, attachmentNames, ocrText,
  content='note_search_content', content_rowid='rowid',
  tokenize='unicode61 remove_diacritics 2', prefix='2 3'
);
CREATE VIRTUAL TABLE note_fts_trigram USING fts5(
  title, body, attachmentNames, ocrText,
  content='note_search_content', content_rowid='rowid',
  tokenize='trigram case_sensitive 0 remove_diacritics 1'
);
CREATE TRIGGER note_search_content_ai AFTER INSERT ON note_search_content BEGIN
  INSERT INTO note_fts (rowid, title, body, attachmentNames, ocrText)
    VALUES (new.rowid, new.title, new.body, new.attachmentNames, new.ocrText);
  INSERT INTO note_fts_trigram (rowid, title, body, attachmentNames, ocrText)
    VALUES (new.rowid, new.title, new.body, new.attachmentNames, new.ocrText);
END;
CREATE TRIGGER note_search_content_ad AFTER DELETE ON note_search_content BEGIN
  INSERT INTO note_fts (note_fts, rowid, title, body, attachmentNames, ocrText)
    VALUES ('delete', old.rowid, old.title, old.body, old.attachmentNames, old.ocrText);
  INSERT INTO note_fts_trigram (note_fts_trigram, rowid, title, body, attachmentNames, ocrText)
    VALUES ('delete', old.rowid, old.title, old.body, old.attachmentNames, old.ocrText);
END;
CREATE TRIGGER note_search_content_au AFTER UPDATE ON note_search_content BEGIN
  INSERT INTO note_fts (note_fts, rowid, title, body, attachmentNames, ocrText)
    VALUES ('delete', old.rowid, old.title, old.body, old.attachmentNames, old.ocrText);
  INSERT INTO note_fts_trigram (note_fts_trigram, rowid, title, body, attachmentNames, ocrText)
    VALUES ('delete', old.rowid, old.title, old.body, old.attachmentNames, old.ocrText);
  INSERT INTO note_fts (rowid, title, body, attachmentNames, ocrText)
    VALUES (new.rowid, new.title, new.body, new.attachmentNames, new.ocrText);
  INSERT INTO note_fts_trigram (rowid, title, body, attachmentNames, ocrText)
    VALUES (new.rowid, new.title, new.body, new.attachmentNames, new.ocrText);
END;
)");
  fillSearchContent(c);
}

void v5(Connection& c) { foldSearchContent(c); }

void v6(Connection& c) {
  c.executeScript(R"(
CREATE TABLE workspace (
  pathKey TEXT PRIMARY KEY,
  displayPath TEXT NOT NULL,
  lastUsedAt DATETIME NOT NULL
);
)");
}

void v7(Connection& c) {
  c.executeScript(R"(
CREATE TABLE attachment (
  id TEXT NOT NULL PRIMARY KEY,
  noteId TEXT NOT NULL REFERENCES note(id) ON DELETE CASCADE,
  filename TEXT NOT NULL,
  filenameKey TEXT NOT NULL,
  createdAt DATETIME NOT NULL,
  updatedAt DATETIME NOT NULL,
  deletedAt DATETIME,
  uti TEXT,
  width INTEGER,
  height INTEGER,
  byteSize INTEGER,
  fileModifiedAt DATETIME,
  sha256 TEXT,
  ocrState TEXT NOT NULL DEFAULT 'pending'
    CHECK(ocrState IN ('pending','done','none','failed','skipped','locked','missing')),
  ocrText TEXT,
  ocrAt DATETIME,
  ocrVersion INTEGER,
  UNIQUE (noteId, filenameKey)
);
CREATE INDEX attachment_on_state ON attachment(ocrState);
CREATE INDEX attachment_on_sha256 ON attachment(sha256);
)");
  fillAttachments(c);
}

void v7Privacy(Connection& c) {
  c.executeScript(R"(
CREATE TABLE crypto_envelope (
  id INTEGER PRIMARY KEY CHECK(id = 1),
  envelope BLOB NOT NULL
);
CREATE TABLE privacy_transition (
  noteId TEXT PRIMARY KEY REFERENCES note(id) ON DELETE CASCADE,
  targetLocked BOOLEAN NOT NULL,
  filenames TEXT NOT NULL
);
INSERT INTO note_fts (note_fts, rank) VALUES ('secure-delete', 1);
INSERT INTO note_fts_trigram (note_fts_trigram, rank) VALUES ('secure-delete', 1);
)");
}

void v8Sync(Connection& c) { migrateSyncSchema(c); }

void v9SyncContent(Connection& c) {
  c.executeScript(R"(
CREATE TABLE sync_attachment_cache (
  attachmentId TEXT PRIMARY KEY,
  generation INTEGER NOT NULL,
  fingerprint TEXT NOT NULL,
  encryptedDescriptor BLOB NOT NULL,
  blobHash TEXT NOT NULL REFERENCES sync_blob_state(hash)
);
CREATE TABLE sync_inbox (
  sequence INTEGER PRIMARY KEY,
  entityType TEXT NOT NULL,
  entityId TEXT NOT NULL,
  serverRevision INTEGER NOT NULL,
  wireEntity BLOB NOT NULL,
  waitingForUnlock BOOLEAN NOT NULL DEFAULT 0
);
CREATE INDEX sync_inbox_entity ON sync_inbox(entityType, entityId, serverRevision);
CREATE TABLE sync_conflict (
  noteId TEXT PRIMARY KEY REFERENCES note(id) ON DELETE CASCADE,
  originalNoteId TEXT NOT NULL,
  rejectedMutationId TEXT NOT NULL,
  remoteRevision INTEGER NOT NULL
);
)");
  c.executeScript(stagedAttachmentTrigger(kSyncEnabledGuard));
}

void v10Backup(Connection& c) {
  c.executeScript(R"(
CREATE TABLE backup_catalog (
  id TEXT PRIMARY KEY,
  filename TEXT NOT NULL UNIQUE,
  createdAt DATETIME NOT NULL,
  plaintextNoteIds TEXT NOT NULL
);
)");
}

void v11SyncReceipts(Connection& c) {
  c.executeScript(
      "CREATE TABLE sync_receipt (mutationId TEXT PRIMARY KEY, receiptHash TEXT NOT NULL)");
}

void v12SyncImportCleanup(Connection& c) {
  c.executeScript("CREATE TABLE sync_import_cleanup (noteId TEXT PRIMARY KEY)");
}

void v13SyncAttachmentPurge(Connection& c) {
  c.executeScript(attachmentPurgeTrigger(kSyncEnabledGuard));
  c.executeScript(R"(
INSERT INTO sync_dirty (entityType, localId, generation, tombstone)
  SELECT 'note', id, 1, 0 FROM note
  WHERE (SELECT enabled = 1 AND applying = 0 FROM sync_control WHERE id = 1)
  ON CONFLICT(entityType, localId) DO UPDATE SET generation = generation + 1, tombstone = 0;
)");
}

void v14SyncCaptureBeforeUpload(Connection& c) { installSyncTriggers(c); }

void v15Focus(Connection& c) {
  c.executeScript(R"(
ALTER TABLE note ADD COLUMN captureSource TEXT
  CHECK(captureSource IN ('share','voice','lockscreen','shortcut','command','mcp'));
ALTER TABLE note_ui_state ADD COLUMN lastOpenedAt DATETIME;
CREATE TABLE focus_hide (
  candidateKey TEXT PRIMARY KEY,
  noteId TEXT REFERENCES note(id) ON DELETE CASCADE,
  hiddenUntil DATETIME NOT NULL
);
CREATE TABLE note_ping (
  id TEXT PRIMARY KEY,
  noteId TEXT NOT NULL REFERENCES note(id) ON DELETE CASCADE,
  anchorLine INTEGER,
  anchorHash TEXT,
  fireAt DATETIME NOT NULL,
  firedAt DATETIME,
  createdAt DATETIME NOT NULL,
  CHECK ((anchorLine IS NULL) = (anchorHash IS NULL))
);
CREATE UNIQUE INDEX note_ping_target
  ON note_ping(noteId, COALESCE(anchorLine, 0), COALESCE(anchorHash, ''));
CREATE INDEX note_ping_on_fireAt ON note_ping(fireAt);
CREATE TABLE note_snapshot (
  id TEXT PRIMARY KEY,
  noteId TEXT NOT NULL REFERENCES note(id) ON DELETE CASCADE,
  takenAt DATETIME NOT NULL,
  text TEXT,
  sealedText BLOB,
  CHECK ((text IS NULL) != (sealedText IS NULL))
);
CREATE INDEX note_snapshot_on_note ON note_snapshot(noteId, takenAt);
CREATE TABLE capture_receipt (
  itemId TEXT PRIMARY KEY,
  noteId TEXT,
  processedAt DATETIME NOT NULL
);
CREATE TABLE notification_ledger (
  identifier TEXT PRIMARY KEY,
  kind TEXT NOT NULL CHECK(kind IN ('reminder','timer')),
  pingId TEXT,
  noteId TEXT,
  contentHash TEXT,
  recordedAt DATETIME NOT NULL
);
CREATE INDEX notification_ledger_on_note ON notification_ledger(noteId);
)");
}

void v16CloudkitNative(Connection& c) {
  c.executeScript(R"(
ALTER TABLE sync_control ADD COLUMN backend TEXT NOT NULL DEFAULT 'none'
  CHECK(backend IN ('none','cloudflare','cloudkit'));
UPDATE sync_control SET backend = 'cloudflare' WHERE accountId IS NOT NULL;
CREATE TRIGGER sync_control_backend_binding AFTER UPDATE OF accountId ON sync_control
WHEN new.accountId IS NOT NULL AND new.backend = 'none' BEGIN
  UPDATE sync_control SET backend = 'cloudflare' WHERE id = new.id;
END;
CREATE TABLE ck_state (
  id INTEGER PRIMARY KEY CHECK(id=1),
  containerId TEXT,
  zoneName TEXT,
  accountId TEXT,
  cloudUserHash TEXT,
  generation INTEGER NOT NULL DEFAULT 0,
  zoneState TEXT NOT NULL DEFAULT 'unknown' CHECK(zoneState IN ('unknown','created','removed')),
  zoneRemovedReason TEXT,
  fenced BOOLEAN NOT NULL DEFAULT 0,
  engineState BLOB,
  bundleRevision INTEGER NOT NULL DEFAULT 0,
  recoveryState TEXT NOT NULL DEFAULT 'none'
    CHECK(recoveryState IN ('none','pending','saved','acknowledgedSkip')),
  lastAppBuild TEXT,
  fetchEpoch INTEGER NOT NULL DEFAULT 0
);
INSERT INTO ck_state (id) VALUES (1);
CREATE TABLE ck_record (
  entityType TEXT NOT NULL,
  entityId TEXT NOT NULL,
  systemFields BLOB NOT NULL,
  ancestor BLOB NOT NULL,
  ver INTEGER NOT NULL,
  inc TEXT NOT NULL,
  supersededIncs TEXT NOT NULL DEFAULT '[]',
  PRIMARY KEY (entityType, entityId)
);
CREATE TABLE ck_inflight (
  entityType TEXT NOT NULL,
  entityId TEXT NOT NULL,
  localId TEXT NOT NULL,
  generation INTEGER NOT NULL,
  attemptId TEXT NOT NULL UNIQUE,
  baseSystemFields BLOB,
  baseAncestor BLOB,
  baseVer INTEGER NOT NULL DEFAULT 0,
  inc TEXT NOT NULL,
  sealed BLOB NOT NULL,
  blobRefs TEXT NOT NULL DEFAULT '[]',
  state TEXT NOT NULL DEFAULT 'prepared' CHECK(state IN ('prepared','sending','unknown')),
  generationOfAccount INTEGER NOT NULL,
  preparedAt DATETIME NOT NULL,
  PRIMARY KEY (entityType, entityId)
);
CREATE TABLE ck_send_result (
  attemptId TEXT PRIMARY KEY,
  accountGeneration INTEGER NOT NULL,
  outcome BLOB NOT NULL,
  recordedAt DATETIME NOT NULL
);
CREATE TABLE ck_remote (
  recordName TEXT PRIMARY KEY,
  entityType TEXT NOT NULL,
  entityId TEXT NOT NULL,
  inc TEXT NOT NULL,
  incs TEXT NOT NULL DEFAULT '[]',
  ver INTEGER NOT NULL,
  sid TEXT NOT NULL,
  sids TEXT NOT NULL,
  systemFields BLOB NOT NULL,
  sealed BLOB,
  sealedPath TEXT,
  sealedSha256 TEXT,
  blobRefs TEXT NOT NULL DEFAULT '[]',
  receivedAt DATETIME NOT NULL,
  waitingFor TEXT CHECK(waitingFor IN ('unlock','dependency'))
);
CREATE TABLE ck_quarantine (
  recordName TEXT PRIMARY KEY,
  entityType TEXT,
  entityId TEXT,
  reason TEXT NOT NULL,
  v INTEGER,
  rawFields BLOB NOT NULL,
  pinnedAssets TEXT NOT NULL DEFAULT '[]',
  ignoredByUser BOOLEAN NOT NULL DEFAULT 0,
  firstSeen DATETIME NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE ck_missing (
  entityType TEXT NOT NULL,
  entityId TEXT NOT NULL,
  lastVer INTEGER NOT NULL,
  lastInc TEXT NOT NULL,
  detectedAt DATETIME NOT NULL,
  reason TEXT NOT NULL,
  PRIMARY KEY (entityType, entityId)
);
CREATE TABLE ck_blob_part (
  hash TEXT NOT NULL,
  part INTEGER NOT NULL,
  parts INTEGER NOT NULL,
  partBytes INTEGER NOT NULL,
  totalBytes INTEGER NOT NULL,
  partSha256 TEXT NOT NULL,
  state TEXT NOT NULL CHECK(state IN ('uploaded','verified')),
  verifiedAt DATETIME,
  PRIMARY KEY (hash, part)
);
)");
}

void v17CloudkitAttemptChain(Connection& c) {
  c.executeScript(R"(
ALTER TABLE ck_record ADD COLUMN sids TEXT NOT NULL DEFAULT '[]';
ALTER TABLE ck_inflight ADD COLUMN sids TEXT NOT NULL DEFAULT '[]';
UPDATE ck_inflight SET sids = json_array(attemptId);
)");
}

void v18CloudkitKeyBundleCache(Connection& c) {
  c.executeScript(R"(
ALTER TABLE ck_state ADD COLUMN keyBundleCache BLOB;
ALTER TABLE ck_state ADD COLUMN switchedOn BOOLEAN NOT NULL DEFAULT 0;
ALTER TABLE ck_state ADD COLUMN deletedStarters TEXT;
)");
}

void v19NoteType(Connection& c) {
  c.executeScript(R"(
ALTER TABLE note ADD COLUMN noteType TEXT;
CREATE INDEX note_on_noteType ON note(noteType);
)");
  fillNoteTypes(c);
  c.executeScript(R"(
UPDATE note SET noteType = (
  SELECT CASE MIN(t.pathKey) WHEN 'idea' THEN 'idea' WHEN 'log' THEN 'log'
                             WHEN 'ref' THEN 'reference' END
  FROM note_tag nt JOIN tag t ON t.id = nt.tagId
  WHERE nt.noteId = note.id AND nt.isDirect = 1 AND t.pathKey IN ('idea', 'log', 'ref'))
WHERE isLocked = 1;
)");
}

void v20WatchCapture(Connection& c) {
  c.executeScript(R"(
CREATE TABLE watch_command_receipt (
  epoch TEXT NOT NULL,
  commandID TEXT NOT NULL,
  requestMetadata TEXT NOT NULL,
  result BLOB NOT NULL,
  recordedAt DATETIME NOT NULL,
  PRIMARY KEY (epoch, commandID)
);
)");
}

// Indexes that hold every column the note lists, counts, tag tree and searches read, so no
// read walks the note rows, whose text comes first. The planner's statistics are fixed to the
// shape of a large library rather than measured: plans then do not depend on when the library
// was last analysed, nor change as it grows.
void v21ReadIndexes(Connection& c) {
  c.executeScript(R"(
CREATE INDEX note_on_location_list ON note(location, isPinnedGlobal DESC, modifiedAt DESC, id,
  createdAt, titleKey, isLocked, isReadOnly, noteType, captureSource, title, subtitle);
CREATE INDEX note_on_modified_list ON note(modifiedAt, location, isPinnedGlobal, id, createdAt,
  titleKey, isLocked, isReadOnly, noteType, captureSource, title, subtitle);
CREATE INDEX note_on_id_list ON note(id, location, isPinnedGlobal, modifiedAt, createdAt,
  titleKey, isLocked, isReadOnly, noteType, captureSource, title, subtitle);
CREATE INDEX note_stats_on_list ON note_stats(noteId, openTodos, hasImages, hasFiles, firstImage);
CREATE INDEX note_tag_on_tag_note ON note_tag(tagId, noteId, isDirect);
ANALYZE sqlite_schema;
DELETE FROM sqlite_stat1 WHERE tbl IN ('note', 'note_stats', 'note_tag');
INSERT INTO sqlite_stat1 (tbl, idx, stat) VALUES
  ('note', 'sqlite_autoindex_note_1', '100000 1'),
  ('note', 'note_on_modifiedAt', '100000 1'),
  ('note', 'note_on_titleKey', '100000 2'),
  ('note', 'note_on_noteType', '100000 25000'),
  ('note', 'note_on_location_list', '100000 33334 16667 1 1 1 1 1 1 1 1 1 1'),
  ('note', 'note_on_modified_list', '100000 1 1 1 1 1 1 1 1 1 1 1 1'),
  ('note', 'note_on_id_list', '100000 1 1 1 1 1 1 1 1 1 1 1 1'),
  ('note_stats', 'sqlite_autoindex_note_stats_1', '100000 1'),
  ('note_stats', 'note_stats_on_list', '100000 1 1 1 1 1'),
  ('note_tag', 'sqlite_autoindex_note_tag_1', '300000 3 1'),
  ('note_tag', 'note_tag_on_tagId', '300000 3000'),
  ('note_tag', 'note_tag_on_tag_note', '300000 3000 1 1');
ANALYZE sqlite_schema;
)");
}

// Two read queries run at every change or refresh: the recent-notes list (the newest editable
// notes of the notes location) reads from the front of one index instead of sorting every note of
// the location, and the next-up card's to-do query takes the notes with open to-dos from a partial
// index and the note columns it reads from one that holds every one of them, so no note row, whose
// text comes first, is read. Statistics fixed as in v21.
void v22RecentAndTodoIndexes(Connection& c) {
  c.executeScript(R"(
CREATE INDEX note_on_recent_list ON note(location, modifiedAt DESC, id DESC, title, deletedAt,
  isLocked, isReadOnly) WHERE deletedAt IS NULL AND isLocked = 0 AND isReadOnly = 0;
CREATE INDEX note_stats_on_open_todos ON note_stats(noteId) WHERE openTodos > 0;
CREATE INDEX note_on_todo_candidates ON note(id, modifiedAt, isReadOnly, title, location,
  isLocked, deletedAt) WHERE location = 'notes' AND NOT isLocked AND deletedAt IS NULL;
DELETE FROM sqlite_stat1 WHERE idx IN ('note_on_recent_list', 'note_stats_on_open_todos',
  'note_on_todo_candidates');
INSERT INTO sqlite_stat1 (tbl, idx, stat) VALUES
  ('note', 'note_on_recent_list', '100000 33334 1 1 1 1 1 1'),
  ('note_stats', 'note_stats_on_open_todos', '5000 1'),
  ('note', 'note_on_todo_candidates', '33334 1 1 1 1 1 1 1');
ANALYZE sqlite_schema;
)");
}

// Earlier builds gave a link such as "images/a.png" an attachment row; no file can have that
// name, and every backup refused the row. The rows go; the notes keep their text.
void v23AttachmentNames(Connection& c) {
  std::vector<std::string> invalid;
  {
    auto rows = c.prepare("SELECT id, filename FROM attachment");
    while (rows.step()) {
      if (!FilenameKey::isValidName(rows.columnText(1))) invalid.push_back(rows.columnText(0));
    }
  }
  for (const auto& id : invalid) c.execute("DELETE FROM attachment WHERE id = ?", id);
}

// A note list joins each row's statistics only for its attachment columns, which few notes
// set: this index holds just those notes, so the join probes a small tree instead of every
// note's statistics. Statistics fixed as in v21.
void v24ListAttachmentIndex(Connection& c) {
  c.executeScript(R"(
CREATE INDEX IF NOT EXISTS note_stats_on_attachments
  ON note_stats(noteId, hasImages, hasFiles, firstImage)
  WHERE hasImages OR hasFiles OR firstImage IS NOT NULL;
DELETE FROM sqlite_stat1 WHERE idx = 'note_stats_on_attachments';
INSERT INTO sqlite_stat1 (tbl, idx, stat) VALUES
  ('note_stats', 'note_stats_on_attachments', '10000 1 1 1 1');
ANALYZE sqlite_schema;
)");
}

// The sidebar's untagged count asks of every note whether it has a tag row other than a direct
// note-type tag. A row inherited from a subtag always answers it, and most tagged notes have
// one: this index holds just those rows, by note, so the counts read them in note order and
// ask the tag rows only of the notes it leaves out. It holds isDirect too, or reading it would
// read every row to test its own condition. Statistics fixed as in v21.
void v25IndirectTagIndex(Connection& c) {
  c.executeScript(R"(
CREATE INDEX IF NOT EXISTS note_tag_on_indirect ON note_tag(noteId, isDirect) WHERE NOT isDirect;
DELETE FROM sqlite_stat1 WHERE idx = 'note_tag_on_indirect';
INSERT INTO sqlite_stat1 (tbl, idx, stat) VALUES ('note_tag', 'note_tag_on_indirect', '75000 3 3');
ANALYZE sqlite_schema;
)");
}

// A search page maps each full-text match, a rowid of the search content, to its note. That
// table's rows hold each note's folded text (450 MB at 100,000 notes), so every match reads a
// leaf of its own below several levels; this index holds only the rowid and the note id (2 MB)
// and answers the mapping alone. Edits keep both columns, so only new and deleted notes write
// it. Statistics fixed as in v21.
void v26SearchRowidIndex(Connection& c) {
  c.executeScript(R"(
CREATE INDEX IF NOT EXISTS note_search_content_on_rowid ON note_search_content(rowid, noteId);
DELETE FROM sqlite_stat1 WHERE idx = 'note_search_content_on_rowid';
INSERT INTO sqlite_stat1 (tbl, idx, stat)
  VALUES ('note_search_content', 'note_search_content_on_rowid', '100000 1 1');
ANALYZE sqlite_schema;
)");
}

// A window holds a key of every listed note, whose revision tells its kept row texts that the
// note changed: the two list indexes hold the revision too, so the keys of a list, Today's
// included, are read from the index alone instead of from every note's row, whose text comes
// first. Statistics fixed as in v21.
void v27ListKeyIndexes(Connection& c) {
  c.executeScript(R"(
DROP INDEX IF EXISTS note_on_location_list;
DROP INDEX IF EXISTS note_on_modified_list;
CREATE INDEX note_on_location_list ON note(location, isPinnedGlobal DESC, modifiedAt DESC, id,
  createdAt, titleKey, isLocked, isReadOnly, noteType, captureSource, title, subtitle, revision);
CREATE INDEX note_on_modified_list ON note(modifiedAt, location, isPinnedGlobal, id, createdAt,
  titleKey, isLocked, isReadOnly, noteType, captureSource, title, subtitle, revision);
DELETE FROM sqlite_stat1 WHERE idx IN ('note_on_location_list', 'note_on_modified_list');
INSERT INTO sqlite_stat1 (tbl, idx, stat) VALUES
  ('note', 'note_on_location_list', '100000 33334 16667 1 1 1 1 1 1 1 1 1 1 1'),
  ('note', 'note_on_modified_list', '100000 1 1 1 1 1 1 1 1 1 1 1 1 1');
ANALYZE sqlite_schema;
)");
}

// Two reads of quick open's index. It keys each title by the indexer's folded form, which for a
// title that is not ASCII it reads from the search content; that table's rows hold each note's
// folded text, so every lookup read a leaf of its own from a file of hundreds of megabytes: the
// first index holds only the note id and the folded title and answers the lookup alone. It reads
// the few locked or read-only notes apart from the others, newest first, which walked the whole
// modification-date index for them: the second holds just those notes, in that order. Statistics
// fixed as in v21.
void v28QuickOpenIndexes(Connection& c) {
  c.executeScript(R"(
CREATE INDEX IF NOT EXISTS note_search_content_on_title ON note_search_content(noteId, title);
CREATE INDEX IF NOT EXISTS note_on_guarded_recent_list ON note(modifiedAt DESC, id DESC, location,
  title, deletedAt, isLocked, isReadOnly) WHERE NOT (isLocked = 0 AND isReadOnly = 0);
DELETE FROM sqlite_stat1 WHERE idx IN ('note_search_content_on_title',
  'note_on_guarded_recent_list');
INSERT INTO sqlite_stat1 (tbl, idx, stat) VALUES
  ('note_search_content', 'note_search_content_on_title', '100000 1 1'),
  ('note', 'note_on_guarded_recent_list', '1000 1 1 1 1 1 1 1');
ANALYZE sqlite_schema;
)");
}

// The sidebar's untagged count asked of each note without an inherited tag row whether any of
// its tag rows is other than a direct note-type tag: one lookup in the tag rows' key per note,
// each on a page of its own. This table holds the notes that have such a row (every other note
// is untagged), kept by triggers on the tag rows themselves, so that every writer of them (the
// indexer, imports, replays, restores, cascades) keeps it right, and the count reads it in note
// order. It is derived: no change-tracking trigger watches it. The index of inherited rows
// served only that count and goes. Run again, it rebuilds the marks. Statistics fixed as in v21.
void v29TaggedNoteMark(Connection& c) {
  const auto countingRowOf = [](std::string_view note) {
    return "(SELECT 1 FROM note_tag t JOIN tag g ON g.id = t.tagId WHERE t.noteId = " +
           std::string(note) +
           "\n    AND NOT (t.isDirect AND g.pathKey IN ('idea', 'log', 'ref')))";
  };
  // A note keeps its mark while a counting row is left and gets one when such a row is written.
  const auto refresh = [&](std::string_view note) {
    return "  DELETE FROM note_tagged WHERE noteId = " + std::string(note) + " AND NOT EXISTS " +
           countingRowOf(note) + ";\n  INSERT INTO note_tagged (noteId) SELECT " +
           std::string(note) + " WHERE EXISTS " + countingRowOf(note) +
           " ON CONFLICT DO NOTHING;\n";
  };
  c.executeScript(
      "CREATE TABLE IF NOT EXISTS note_tagged (\n"
      "  noteId TEXT NOT NULL PRIMARY KEY REFERENCES note(id) ON DELETE CASCADE\n"
      ");\n"
      "DROP TRIGGER IF EXISTS note_tagged_after_tag_row_insert;\n"
      "DROP TRIGGER IF EXISTS note_tagged_after_tag_row_delete;\n"
      "DROP TRIGGER IF EXISTS note_tagged_after_tag_row_update;\n"
      "DROP TRIGGER IF EXISTS note_tagged_after_tag_key_update;\n"
      "CREATE TRIGGER note_tagged_after_tag_row_insert AFTER INSERT ON note_tag\n"
      "WHEN EXISTS (SELECT 1 FROM tag g WHERE g.id = new.tagId\n"
      "  AND NOT (new.isDirect AND g.pathKey IN ('idea', 'log', 'ref'))) BEGIN\n"
      "  INSERT INTO note_tagged (noteId) VALUES (new.noteId) ON CONFLICT DO NOTHING;\n"
      "END;\n"
      "CREATE TRIGGER note_tagged_after_tag_row_delete AFTER DELETE ON note_tag BEGIN\n"
      "  DELETE FROM note_tagged WHERE noteId = old.noteId AND NOT EXISTS " +
      countingRowOf("old.noteId") +
      ";\n"
      "END;\n"
      "CREATE TRIGGER note_tagged_after_tag_row_update AFTER UPDATE OF noteId, tagId, isDirect\n"
      "  ON note_tag BEGIN\n" +
      refresh("old.noteId") + refresh("new.noteId") +
      "END;\n"
      // A tag's key decides whether its rows are note-type rows.
      "CREATE TRIGGER note_tagged_after_tag_key_update AFTER UPDATE OF pathKey ON tag\n"
      "WHEN new.pathKey IS NOT old.pathKey BEGIN\n"
      "  DELETE FROM note_tagged\n"
      "    WHERE noteId IN (SELECT noteId FROM note_tag WHERE tagId = new.id)\n"
      "    AND NOT EXISTS " +
      countingRowOf("note_tagged.noteId") +
      ";\n"
      "  INSERT INTO note_tagged (noteId) SELECT t.noteId FROM note_tag t WHERE t.tagId = new.id\n"
      "    AND NOT (t.isDirect AND new.pathKey IN ('idea', 'log', 'ref'))\n"
      "    ON CONFLICT DO NOTHING;\n"
      "END;\n"
      "DELETE FROM note_tagged;\n"
      "INSERT INTO note_tagged (noteId)\n"
      "  SELECT DISTINCT t.noteId FROM note_tag t JOIN tag g ON g.id = t.tagId\n"
      "  JOIN note n ON n.id = t.noteId\n"
      "  WHERE NOT (t.isDirect AND g.pathKey IN ('idea', 'log', 'ref')) ORDER BY t.noteId;\n"
      "DROP INDEX IF EXISTS note_tag_on_indirect;\n"
      "DELETE FROM sqlite_stat1 WHERE idx IN ('note_tag_on_indirect',\n"
      "  'sqlite_autoindex_note_tagged_1');\n"
      "INSERT INTO sqlite_stat1 (tbl, idx, stat)\n"
      "  VALUES ('note_tagged', 'sqlite_autoindex_note_tagged_1', '75000 1');\n"
      "ANALYZE sqlite_schema;\n");
}

// The outbox took its next row after sorting every waiting one, and walked every unprepared or
// unreadable attachment on each step: the send order becomes an index over sync_dirty's own
// columns.
void v30SyncDirtyOrder(Connection& c) { migrateSyncDirtyOrder(c); }

// Pinned lists the notes pinned globally or to a tag, a few hundred in a library of any size, and
// asked each note of the location whether it was pinned: it now starts from the pinned notes and
// finds them by id. The first index holds just the globally pinned notes, the pin among its
// columns (else reading it reads each of their rows); the id index gains the revision, so the keys
// of notes found by id come from it alone, as the list indexes give theirs. Statistics fixed as
// in v21.
void v31PinnedIndexes(Connection& c) {
  c.executeScript(R"(
CREATE INDEX IF NOT EXISTS note_on_pinned_global ON note(location, id, isPinnedGlobal)
  WHERE isPinnedGlobal;
DROP INDEX IF EXISTS note_on_id_list;
CREATE INDEX note_on_id_list ON note(id, location, isPinnedGlobal, modifiedAt, createdAt,
  titleKey, isLocked, isReadOnly, noteType, captureSource, title, subtitle, revision);
DELETE FROM sqlite_stat1 WHERE idx IN ('note_on_pinned_global', 'note_on_id_list');
INSERT INTO sqlite_stat1 (tbl, idx, stat) VALUES
  ('note', 'note_on_pinned_global', '200 67 1 1'),
  ('note', 'note_on_id_list', '100000 1 1 1 1 1 1 1 1 1 1 1 1 1');
ANALYZE sqlite_schema;
)");
}

// Whether this library's notes password came by sync and no one has typed it here since: such a
// computer must not speak of "the password on this device". Kept apart from crypto_envelope,
// whose every change goes out as the account's key bundle.
void v32NotePasswordReceived(Connection& c) {
  c.executeScript(R"(
CREATE TABLE IF NOT EXISTS note_password_received (
  id INTEGER PRIMARY KEY CHECK(id = 1)
);
)");
}

// The attachment preparer walked every dirty attachment on each fill of the outbox, those set
// aside for a file that is gone included: a library of many such attachments paid for all of
// them on every batch it sent.
void v33SyncPreparerIndexes(Connection& c) { migrateSyncPreparerIndexes(c); }

// Sync's scheduler counted every waiting row of sync_dirty after each commit that changed it: a
// first push of a large library read all of them after every batch it sent.
void v34SyncDirtyTotal(Connection& c) { migrateSyncDirtyTotal(c); }

// A picture's preparation outlived its dirty row under that row's generation: the next change
// of the picture, counting from 1 again, could meet it and go out as the old version.
void v35SettledPreparations(Connection& c) { migrateSettledPreparations(c); }

// A note locked on another device and sent out of line came here without its sealed box being
// kept: deleted for good here, its deletion said it was open, and an open edit elsewhere that
// met only the deletion brought the note back readable without the password.
void v36ShadowLocks(Connection& c) { migrateShadowLocks(c); }

}  // namespace

Migrator libraryMigrator() {
  Migrator migrator;
  migrator.registerMigration("v1", v1);
  migrator.registerMigration("v2", v2);
  migrator.registerMigration("v2b", v2b);
  migrator.registerMigration("v3", v3);
  migrator.registerMigration("v4", v4);
  migrator.registerMigration("v5", v5);
  migrator.registerMigration("v6", v6);
  migrator.registerMigration("v7", v7);
  migrator.registerMigration("v7-privacy", v7Privacy);
  migrator.registerMigration("v8-sync", v8Sync);
  migrator.registerMigration("v9-sync-content", v9SyncContent);
  migrator.registerMigration("v10-backup", v10Backup);
  migrator.registerMigration("v11-sync-receipts", v11SyncReceipts);
  migrator.registerMigration("v12-sync-import-cleanup", v12SyncImportCleanup);
  migrator.registerMigration("v13-sync-attachment-purge", v13SyncAttachmentPurge);
  migrator.registerMigration("v14-sync-capture-before-upload", v14SyncCaptureBeforeUpload);
  migrator.registerMigration("v15-focus", v15Focus);
  migrator.registerMigration("v16-cloudkit-native", v16CloudkitNative);
  migrator.registerMigration("v17-cloudkit-attempt-chain", v17CloudkitAttemptChain);
  migrator.registerMigration("v18-cloudkit-key-bundle-cache", v18CloudkitKeyBundleCache);
  migrator.registerMigration("v19-note-type", v19NoteType);
  migrator.registerMigration("v20-watch-capture", v20WatchCapture);
  migrator.registerMigration("v21-read-indexes", v21ReadIndexes);
  migrator.registerMigration("v22-recent-and-todo-indexes", v22RecentAndTodoIndexes);
  migrator.registerMigration("v23-attachment-names", v23AttachmentNames);
  migrator.registerMigration("v24-list-attachment-index", v24ListAttachmentIndex);
  migrator.registerMigration("v25-indirect-tag-index", v25IndirectTagIndex);
  migrator.registerMigration("v26-search-rowid-index", v26SearchRowidIndex);
  migrator.registerMigration("v27-list-key-indexes", v27ListKeyIndexes);
  migrator.registerMigration("v28-quick-open-indexes", v28QuickOpenIndexes);
  migrator.registerMigration("v29-tagged-note-mark", v29TaggedNoteMark);
  migrator.registerMigration("v30-sync-dirty-order", v30SyncDirtyOrder);
  migrator.registerMigration("v31-pinned-indexes", v31PinnedIndexes);
  migrator.registerMigration("v32-note-password-received", v32NotePasswordReceived);
  migrator.registerMigration("v33-sync-preparer-indexes", v33SyncPreparerIndexes);
  migrator.registerMigration("v34-sync-dirty-total", v34SyncDirtyTotal);
  migrator.registerMigration("v35-settled-preparations", v35SettledPreparations);
  migrator.registerMigration("v36-shadow-locks", v36ShadowLocks);
  return migrator;
}

}  // namespace kivo

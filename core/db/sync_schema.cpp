/*
 * Creates the tables sync keeps its state in and the triggers that turn local writes into rows of
 * sync_dirty. One list of tracked tables drives trigger creation, trigger replacement and the
 * marked-table descriptions, so the three share their conditions and ids. Each change-tracking
 * trigger tests a guard read from sync_control, which SyncApplying switches off for the length of
 * a write. The later migrations build on sync_dirty: they add a send order, indexes, a running
 * total and the settling of prepared attachments, and they need the base schema in place first.
 */
#include "db/sync_schema.h"

#include <sqlite3.h>

#include <array>

namespace kivo {

// Both guards are scalar subqueries pasted into a trigger's WHEN clause. If sync_control had no
// row 1 they would yield NULL, which WHEN takes as false, so nothing would be recorded.
const std::string_view kSyncEnabledGuard =
    "(SELECT enabled = 1 AND applying = 0 FROM sync_control WHERE id = 1)";
const std::string_view kSyncAccountGuard =
    "(SELECT accountId IS NOT NULL AND applying = 0 FROM sync_control WHERE id = 1)";

SyncApplying::SyncApplying(Connection& connection) : connection_(connection) {
  connection_.execute("UPDATE sync_control SET applying=1 WHERE id=1");
}

// Autocommit is on when no transaction is open, so a nonzero result means the write has already
// ended. Destructors are noexcept by default, and an exception leaving this one would end the
// process.
SyncApplying::~SyncApplying() {
  // A write SQLite already rolled back took the flag down with it.
  if (!raised_ || sqlite3_get_autocommit(connection_.handle())) return;
  try {
    end();
  } catch (...) {
    // The write that fails here rolls back, the flag with it.
  }
}

// The member is cleared only after the update succeeds, so if it throws, the destructor still
// tries once more while the transaction is open.
void SyncApplying::end() {
  connection_.execute("UPDATE sync_control SET applying=0 WHERE id=1");
  raised_ = false;
}

namespace {

// One watched table, as SQL fragments. "$row" stands for the row's name and is filled in per use:
// new or old in a trigger, an alias or nothing in a SELECT. A rowCondition of "1" takes every row.
// changeCondition is used for UPDATE alone and brings its own leading AND.
struct TrackedTable {
  std::string_view table;
  std::string_view entityType;
  std::string_view rowCondition;
  std::string_view localId;
  std::string_view updateColumns;  // empty: the trigger fires on an update of any column
  std::string_view changeCondition;
};

// Where an entry lists update columns, its change condition must name the same ones: a column only
// in the list fires the trigger but fails the condition, and one only in the condition goes
// unnoticed when updated alone. IS NOT also compares NULLs: NULL to 'x' is a change, NULL to NULL
// is not, while <> would miss both. The crypto_envelope entry has a constant id, so all its rows
// share one dirty row.
constexpr std::array<TrackedTable, 6> kTrackedTables = {{
    {"note", "note", "1", "$row.id",
     "text,title,createdAt,modifiedAt,location,trashedAt,archivedAt,isPinnedGlobal,isReadOnly,"
     "isLocked,encryptedPayload,deletedAt",
     " AND (new.text IS NOT old.text OR new.title IS NOT old.title OR new.createdAt IS NOT "
     "old.createdAt OR new.modifiedAt IS NOT old.modifiedAt OR new.location IS NOT old.location "
     "OR new.trashedAt IS NOT old.trashedAt OR new.archivedAt IS NOT old.archivedAt OR "
     "new.isPinnedGlobal IS NOT old.isPinnedGlobal OR new.isReadOnly IS NOT old.isReadOnly OR "
     "new.isLocked IS NOT old.isLocked OR new.encryptedPayload IS NOT old.encryptedPayload OR "
     "new.deletedAt IS NOT old.deletedAt)"},
    {"attachment", "attachment", "1", "$row.id",
     "filename,noteId,deletedAt,uti,width,height,byteSize,sha256,ocrText",
     " AND (new.filename IS NOT old.filename OR new.noteId IS NOT old.noteId OR new.deletedAt IS "
     "NOT old.deletedAt OR new.uti IS NOT old.uti OR new.width IS NOT old.width OR new.height IS "
     "NOT old.height OR new.byteSize IS NOT old.byteSize OR new.sha256 IS NOT old.sha256 OR "
     "new.ocrText IS NOT old.ocrText)"},
    {"tag", "tagPreference", "1", "$row.id", "displayPath,iconName,isPinned,sortIndex",
     " AND (new.displayPath IS NOT old.displayPath OR new.iconName IS NOT old.iconName OR "
     "new.isPinned IS NOT old.isPinned OR new.sortIndex IS NOT old.sortIndex)"},
    {"setting", "setting",
     "$row.key IN "
     "('hideMarkdown','showNoteCounts','autoSortTodos','showHeadingLevels','autocomplete',"
     "'startNoteTemplate','tagPosition','noteSort')",
     "$row.key", "", " AND (new.value IS NOT old.value)"},
    {"external_ref", "externalRef", "1", "json_array($row.source,$row.externalId)", "", " AND (1)"},
    {"crypto_envelope", "keyBundle", "1", "'lock-vault'", "", " AND (1)"},
}};

constexpr std::array<std::string_view, 3> kEvents = {"INSERT", "UPDATE", "DELETE"};

// Leaves the dot in place: "json_array($row.source,$row.externalId)" with "new" becomes
// "json_array(new.source,new.externalId)".
std::string replaceRow(std::string_view text, std::string_view row) {
  std::string result;
  for (std::size_t i = 0; i < text.size();) {
    if (text.substr(i, 4) == "$row") {
      result += row;
      i += 4;
    } else {
      result += text[i++];
    }
  }
  return result;
}

std::string lowerCase(std::string_view text) {
  std::string result(text);
  for (auto& c : result) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return result;
}

// The text with its columns qualified by `rowName`, or by nothing when it is empty.
std::string qualified(std::string_view text, std::string_view rowName) {
  std::string result;
  for (std::size_t i = 0; i < text.size();) {
    // The dot is matched too, so it vanishes with an empty name: "$row.id" gives "n.id" for "n"
    // and plain "id" for "".
    if (text.substr(i, 5) == "$row.") {
      i += 5;
      if (!rowName.empty()) result.append(rowName).append(".");
    } else {
      result += text[i++];
    }
  }
  return result;
}

// Trigger names follow the pattern sync_<table>_<event>, such as sync_tag_update;
// installSyncTriggers rebuilds the same names to drop them, so both must change together.
void createChangeTriggers(Connection& connection, std::string_view guard) {
  for (const auto& tracked : kTrackedTables) {
    for (auto event : kEvents) {
      // A DELETE trigger can see only the old row and an INSERT trigger only the new one; an
      // update is judged by its new values.
      std::string_view row = event == "DELETE" ? "old" : "new";
      std::string sql = "CREATE TRIGGER sync_";
      sql.append(tracked.table)
          .append("_")
          .append(lowerCase(event))
          .append(" AFTER ")
          .append(event);
      if (event == "UPDATE" && !tracked.updateColumns.empty())
        sql.append(" OF ").append(tracked.updateColumns);
      // The parentheses keep an OR inside a row condition from bypassing the guard.
      sql.append(" ON ").append(tracked.table).append("\nWHEN ").append(guard).append(" AND (");
      sql.append(replaceRow(tracked.rowCondition, row)).append(")");
      if (event == "UPDATE") sql.append(tracked.changeCondition);
      sql.append(" BEGIN\n");
      sql.append(dirtyUpsertStatement(tracked.entityType, replaceRow(tracked.localId, row),
                                      event == "DELETE"));
      sql.append("\nEND;");
      connection.executeScript(sql);
    }
  }
  // A pin has no entity of its own: adding or removing one marks its note as changed. The EXISTS
  // test matters when the note is already gone, as this upsert writes tombstone 0 and would undo
  // the mark of the note's deletion.
  for (auto event : {std::string_view("INSERT"), std::string_view("DELETE")}) {
    std::string row = event == "DELETE" ? "old" : "new";
    std::string sql = "CREATE TRIGGER sync_note_pin_";
    sql.append(lowerCase(event)).append(" AFTER ").append(event).append(" ON note_pin\nWHEN ");
    sql.append(guard).append(" AND EXISTS(SELECT 1 FROM note WHERE id=").append(row);
    sql.append(".noteId) BEGIN\n").append(dirtyUpsertStatement("note", row + ".noteId", false));
    sql.append("\nEND;");
    connection.executeScript(sql);
  }
}

}  // namespace

// The id is pasted in as an SQL expression, so a literal needs its own quotes, as 'lock-vault'
// has. Three changes to one note leave a single row with generation 3. The latest event decides
// the tombstone: a row deleted and inserted again under the same id goes back to 0.
std::string dirtyUpsertStatement(std::string_view entityType, std::string_view localIdExpression,
                                 bool tombstone) {
  std::string sql = "INSERT INTO sync_dirty(entityType,localId,generation,tombstone) VALUES('";
  sql.append(entityType).append("',").append(localIdExpression).append(",1,");
  sql.append(tombstone ? "1" : "0");
  sql.append(
      ")\nON CONFLICT(entityType,localId) DO UPDATE SET "
      "generation=generation+1,tombstone=excluded.tombstone;");
  return sql;
}

// Marks every attachment row of the batch's note, so a note with three attachments gets three rows
// marked. The WHERE of the SELECT is also needed by the parser, which could otherwise read ON
// CONFLICT as a join's ON.
std::string stagedAttachmentTrigger(std::string_view guard) {
  std::string sql = "CREATE TRIGGER sync_staged_attachment AFTER INSERT ON staging_batch\nWHEN ";
  sql.append(guard).append(
      " BEGIN\n    INSERT INTO sync_dirty(entityType,localId,generation,tombstone)\n    SELECT "
      "'attachment',id,1,0 FROM attachment WHERE noteId=new.noteId\n    ON "
      "CONFLICT(entityType,localId) DO UPDATE SET generation=generation+1,tombstone=0;\nEND;");
  return sql;
}

// Marks the note that held the attachment; the attachment's own tombstone comes from the delete
// trigger of the tracked tables. When the note no longer exists, or noteId is NULL, nothing is
// marked, so a deleted note keeps its tombstone.
std::string attachmentPurgeTrigger(std::string_view guard) {
  std::string sql = "CREATE TRIGGER sync_attachment_purge_note AFTER DELETE ON attachment\nWHEN ";
  sql.append(guard).append(
      " AND EXISTS(SELECT 1 FROM note WHERE id=old.noteId) BEGIN\n    INSERT INTO "
      "sync_dirty(entityType,localId,generation,tombstone)\n    VALUES('note',old.noteId,1,0)\n"
      "    ON CONFLICT(entityType,localId) DO UPDATE SET generation=generation+1,tombstone=0;\n"
      "END;");
  return sql;
}

void migrateSyncSchema(Connection& connection) {
  // CHECK(id = 1) holds a table to a single row; sync_control and sync_cursor get theirs here,
  // while sync_device starts empty. With enabled at 0 the triggers record nothing at first. The
  // outbox holds at most one mutation per entity, and a blob has either data or a localPath, never
  // both or neither. No statement has IF NOT EXISTS, so a second run fails.
  connection.executeScript(R"(CREATE TABLE sync_control (
  id INTEGER PRIMARY KEY CHECK(id = 1),
  enabled BOOLEAN NOT NULL DEFAULT 0,
  applying BOOLEAN NOT NULL DEFAULT 0,
  accountId TEXT
);
INSERT INTO sync_control(id) VALUES(1);
CREATE TABLE sync_dirty (
  entityType TEXT NOT NULL,
  localId TEXT NOT NULL,
  generation INTEGER NOT NULL DEFAULT 1,
  tombstone BOOLEAN NOT NULL DEFAULT 0,
  PRIMARY KEY(entityType, localId)
);
CREATE TABLE sync_entity_state (
  entityType TEXT NOT NULL,
  localId TEXT NOT NULL,
  entityId TEXT NOT NULL,
  serverRevision INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(entityType, localId),
  UNIQUE(entityType, entityId)
);
CREATE TABLE sync_outbox (
  ordinal INTEGER PRIMARY KEY AUTOINCREMENT,
  mutationId TEXT NOT NULL UNIQUE,
  entityType TEXT NOT NULL,
  localId TEXT NOT NULL,
  generation INTEGER NOT NULL,
  wireMutation BLOB NOT NULL,
  UNIQUE(entityType, localId)
);
CREATE TABLE sync_shadow (
  entityType TEXT NOT NULL,
  entityId TEXT NOT NULL,
  serverRevision INTEGER NOT NULL,
  sequence INTEGER NOT NULL,
  wireEntity BLOB NOT NULL,
  PRIMARY KEY(entityType, entityId)
);
CREATE TABLE sync_cursor (
  id INTEGER PRIMARY KEY CHECK(id = 1),
  sequence INTEGER NOT NULL DEFAULT 0
);
INSERT INTO sync_cursor(id) VALUES(1);
CREATE TABLE sync_device (
  id INTEGER PRIMARY KEY CHECK(id = 1),
  deviceId TEXT NOT NULL,
  accountId TEXT NOT NULL,
  endpoint TEXT NOT NULL,
  envelope BLOB NOT NULL,
  wrappedMasterKey TEXT NOT NULL
);
CREATE TABLE sync_blob_state (
  hash TEXT PRIMARY KEY,
  data BLOB,
  localPath TEXT,
  byteSize INTEGER NOT NULL,
  uploaded BOOLEAN NOT NULL DEFAULT 0,
  multipartId TEXT,
  completedParts TEXT,
  CHECK((data IS NULL) != (localPath IS NULL))
);)");
  createChangeTriggers(connection, kSyncEnabledGuard);
}

std::vector<SyncMarkedTable> syncMarkedTables(std::string_view rowName) {
  std::vector<SyncMarkedTable> tables;
  for (const auto& tracked : kTrackedTables)
    tables.push_back({std::string(tracked.table), std::string(tracked.entityType),
                      qualified(tracked.localId, rowName),
                      qualified(tracked.rowCondition, rowName)});
  return tables;
}

// An attachment at generation 3 ranks 1 when prepared for 3, 4 when set aside for 3, and 3 when
// both columns are NULL or name an older generation, because a comparison with NULL is not true.
// The 4 must equal kSyncDirtySetAside. SQLite uses an index on an expression only for a query that
// repeats the expression, so queries should take this constant.
const std::string_view kSyncDirtySendOrder =
    "CASE entityType WHEN 'keyBundle' THEN 0 WHEN 'attachment' THEN\n"
    "  CASE WHEN tombstone OR preparedGeneration=generation THEN 1\n"
    "    WHEN setAsideGeneration=generation THEN 4 ELSE 3 END\n"
    "  ELSE 2 END";

void migrateSyncDirtyOrder(Connection& connection) {
  // A library whose bookkeeping lost this step (another build's) may hold its columns already.
  for (const char* column :
       {"preparedGeneration INTEGER", "setAsideGeneration INTEGER", "setAsideStamp TEXT"}) {
    const std::string name = std::string(column).substr(0, std::string(column).find(' '));
    // ADD COLUMN has no IF NOT EXISTS form in SQLite, so the table's column list is asked first.
    if (!connection
             .selectOne<std::int64_t>(
                 "SELECT COUNT(*) FROM pragma_table_info('sync_dirty') WHERE name=?", name)
             .value_or(0))
      connection.execute("ALTER TABLE sync_dirty ADD COLUMN " + std::string(column));
  }
  // Needs the new columns, and sync_attachment_cache as well. A cache entry for generation 2 does
  // not count for a row now at 3, which stays unprepared. The index is dropped and rebuilt so that
  // it holds the current expression.
  connection.executeScript(
      "UPDATE sync_dirty SET preparedGeneration=generation WHERE entityType='attachment'\n"
      "  AND EXISTS(SELECT 1 FROM sync_attachment_cache c WHERE c.attachmentId=sync_dirty.localId\n"
      "    AND c.generation=sync_dirty.generation);\n"
      "DROP INDEX IF EXISTS sync_dirty_send_order;\n"
      "CREATE INDEX sync_dirty_send_order ON sync_dirty(" +
      std::string(kSyncDirtySendOrder) + ",entityType,localId);");
}

// IS NOT keeps rows whose setAsideGeneration is NULL, which <> would leave out. A row set aside at
// generation 2 returns to the index once a change raises it to 3.
void migrateSyncPreparerIndexes(Connection& connection) {
  connection.executeScript(
      "CREATE INDEX IF NOT EXISTS sync_dirty_to_prepare ON sync_dirty(localId)\n"
      "  WHERE entityType='attachment' AND tombstone=0 AND setAsideGeneration IS NOT generation;\n"
      "CREATE INDEX IF NOT EXISTS attachment_let_go ON attachment(id)\n"
      "  WHERE deletedAt IS NOT NULL;");
}

// Counts afresh and replaces the triggers, so a repeated run ends with the right totals. COALESCE
// covers an empty sync_dirty, where SUM is NULL and the column would refuse it. Rows at
// generations 1 and 3 give rows 2, generations 4; an upsert raising the first to 2 fires only the
// update trigger, giving 5 with rows still 2.
void migrateSyncDirtyTotal(Connection& connection) {
  connection.executeScript(R"(CREATE TABLE IF NOT EXISTS sync_dirty_total (
  id INTEGER PRIMARY KEY CHECK(id = 1),
  rows INTEGER NOT NULL,
  generations INTEGER NOT NULL
);
DELETE FROM sync_dirty_total;
INSERT INTO sync_dirty_total(id, rows, generations)
  SELECT 1, COUNT(*), COALESCE(SUM(generation), 0) FROM sync_dirty;
DROP TRIGGER IF EXISTS sync_dirty_total_insert;
DROP TRIGGER IF EXISTS sync_dirty_total_delete;
DROP TRIGGER IF EXISTS sync_dirty_total_update;
CREATE TRIGGER sync_dirty_total_insert AFTER INSERT ON sync_dirty BEGIN
  UPDATE sync_dirty_total SET rows = rows + 1, generations = generations + new.generation
    WHERE id = 1;
END;
CREATE TRIGGER sync_dirty_total_delete AFTER DELETE ON sync_dirty BEGIN
  UPDATE sync_dirty_total SET rows = rows - 1, generations = generations - old.generation
    WHERE id = 1;
END;
CREATE TRIGGER sync_dirty_total_update AFTER UPDATE OF generation ON sync_dirty
WHEN new.generation IS NOT old.generation BEGIN
  UPDATE sync_dirty_total SET generations = generations - old.generation + new.generation
    WHERE id = 1;
END;)");
}

// The UPDATE settles entries that have no dirty row now, and the trigger does it for rows that
// leave later. Since dirtyUpsertStatement starts at 1 and only counts up, 0 never matches a
// generation it wrote.
void migrateSettledPreparations(Connection& connection) {
  connection.executeScript(R"(UPDATE sync_attachment_cache SET generation = 0
  WHERE generation <> 0 AND NOT EXISTS(SELECT 1 FROM sync_dirty d
    WHERE d.entityType = 'attachment' AND d.localId = sync_attachment_cache.attachmentId);
DROP TRIGGER IF EXISTS sync_attachment_preparation_settled;
CREATE TRIGGER sync_attachment_preparation_settled AFTER DELETE ON sync_dirty
WHEN old.entityType = 'attachment' BEGIN
  UPDATE sync_attachment_cache SET generation = 0
    WHERE attachmentId = old.localId AND generation <> 0;
END;)");
}

// The column has no default, so rows already present read NULL.
void migrateShadowLocks(Connection& connection) {
  // A library whose bookkeeping lost this step (another build's) may hold the column already.
  if (!connection
           .selectOne<std::int64_t>(
               "SELECT COUNT(*) FROM pragma_table_info('sync_shadow') WHERE name='takenLocked'")
           .value_or(0))
    connection.execute("ALTER TABLE sync_shadow ADD COLUMN takenLocked BOOLEAN");
}

// A guard is part of a trigger's text and SQLite cannot alter a trigger, so changing guards means
// dropping and creating. The drops have no IF EXISTS and throw on a missing name. Triggers on
// sync_dirty itself, such as those keeping its total, are left alone.
void installSyncTriggers(Connection& connection) {
  for (const auto& tracked : kTrackedTables)
    for (auto event : kEvents)
      connection.executeScript("DROP TRIGGER sync_" + std::string(tracked.table) + "_" +
                               lowerCase(event));
  for (auto name : {"sync_note_pin_insert", "sync_note_pin_delete", "sync_staged_attachment",
                    "sync_attachment_purge_note"})
    connection.executeScript(std::string("DROP TRIGGER ") + name);
  createChangeTriggers(connection, kSyncAccountGuard);
  connection.executeScript(stagedAttachmentTrigger(kSyncAccountGuard) + "\n" +
                           attachmentPurgeTrigger(kSyncAccountGuard));
}

}  // namespace kivo

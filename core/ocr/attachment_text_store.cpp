/*
 * Keeps the recognition state of attachment rows in SQLite: the read methods pick rows by state,
 * version and age, and storeResult turns an extraction result into the row's next state. The
 * updatedAt that currentUpdatedAt returns can be handed back to storeResult, which compares it
 * inside its write transaction and drops the result if the row has changed since. A negative
 * ocrVersion marks text kept from a download, so the queries compare abs(ocrVersion). The state
 * written and its ocrAt decide when the backlog query offers the row again.
 */
#include "ocr/attachment_text_store.h"

#include <algorithm>

#include "db/note_indexer.h"
#include "foundation/filename_key.h"
#include "sync/sync_queue_error.h"

namespace kivo {

namespace {

// The guard every selecting query applies: a live row of a note that may be processed.
#define KIVO_OCR_ELIGIBLE                                                             \
  "a.deletedAt IS NULL AND n.isLocked = 0 AND n.deletedAt IS NULL AND n.location != " \
  "'trash' AND NOT EXISTS (SELECT 1 FROM staging_batch b WHERE b.noteId = a.noteId)"

// The placeholders are, in order, the current version, the cutoff for out-of-date rows, the cutoff
// for failures, the cutoff for missing files and the limit. A failed row with ocrAt at 00:00 is
// due again from 06:00, a missing one from 00:10. A skipped row of the current version matches no
// branch, so it stays out until the version rises.
constexpr const char* kDueBacklogSql =
    "SELECT a.noteId, a.filename FROM attachment a JOIN note n ON n.id = a.noteId "
    "WHERE " KIVO_OCR_ELIGIBLE
    " AND (a.ocrState = 'pending' OR (a.ocrState IN ('done', 'none', 'failed', 'skipped') AND "
    "(a.ocrVersion IS NULL OR abs(a.ocrVersion) < ?) AND (a.ocrAt IS NULL OR a.ocrAt <= ?)) OR "
    "(a.ocrState = 'failed' AND a.ocrAt <= ?) OR (a.ocrState = 'missing' AND a.ocrAt <= ?)) "
    "ORDER BY CASE a.ocrState WHEN 'pending' THEN 0 WHEN 'done' THEN 1 WHEN 'none' THEN 1 WHEN "
    "'missing' THEN 3 ELSE 2 END, a.createdAt, a.rowid LIMIT ?";

// The strict "ocrAt > ?" complements the "ocrAt <= ?" of the backlog query: with the same now, a
// failed row is either recent here or due there, not both. Rows lacking either file fact are left
// out because the caller gets both as plain values.
constexpr const char* kRecentlyFailedSql =
    "SELECT a.noteId, a.filename, a.byteSize, a.fileModifiedAt FROM attachment a JOIN note n ON "
    "n.id = a.noteId WHERE " KIVO_OCR_ELIGIBLE
    " AND a.ocrState = 'failed' AND a.ocrAt > ? AND a.byteSize IS NOT NULL AND a.fileModifiedAt "
    "IS NOT NULL ORDER BY a.ocrAt LIMIT ?";

// No delay applies here, unlike in the backlog query. Failed, skipped and missing rows are not
// selected, and a done row whose ocrVersion is NULL is not either, since a comparison with NULL is
// not true.
constexpr const char* kDueJobsSql =
    "SELECT a.noteId, a.filename FROM attachment a JOIN note n ON n.id = a.noteId WHERE "
    "a.noteId = ? AND " KIVO_OCR_ELIGIBLE
    " AND (a.ocrState = 'pending' OR (a.ocrState IN ('done', 'none') AND abs(a.ocrVersion) < ?)) "
    "ORDER BY a.createdAt, a.rowid";

// The recognition state plays no part, so a row that is already done still yields its updatedAt.
// Any failed guard gives no row, which isEligible reads as false.
constexpr const char* kCurrentUpdatedAtSql =
    "SELECT a.updatedAt FROM attachment a JOIN note n ON n.id = a.noteId WHERE a.noteId = ? AND "
    "a.filenameKey = ? AND " KIVO_OCR_ELIGIBLE;

#undef KIVO_OCR_ELIGIBLE

// Moves ocrAt forward but leaves state, text and version alone, so an out-of-date row that keeps
// its text waits a full retry delay before the backlog offers it again.
constexpr const char* kTimesOnlySql =
    "UPDATE attachment SET ocrAt = ?, updatedAt = ? WHERE noteId = ? AND filenameKey = ? AND "
    "deletedAt IS NULL";
// Clears the text together with the state change, so a row in one of these states does not carry
// text from an earlier read. The sha256 column is left as it was.
constexpr const char* kStateSql =
    "UPDATE attachment SET ocrState = ?, ocrText = NULL, ocrAt = ?, ocrVersion = ?, byteSize = ?, "
    "fileModifiedAt = ?, updatedAt = ? WHERE noteId = ? AND filenameKey = ? AND deletedAt IS NULL";

// SQLite takes a negative LIMIT as no limit at all, so a negative value becomes 0 and selects
// nothing.
std::int64_t nonNegative(std::int64_t limit) { return std::max<std::int64_t>(limit, 0); }

// The statement must already be bound and must select noteId and filename as its first two
// columns.
std::vector<OCRJob> jobsOf(Statement& statement) {
  std::vector<OCRJob> jobs;
  while (statement.step()) jobs.push_back({statement.columnText(0), statement.columnText(1)});
  return jobs;
}

bool staging(const std::string& noteId, Connection& connection) {
  return connection
      .selectOne<bool>("SELECT EXISTS (SELECT 1 FROM staging_batch WHERE noteId = ?)", noteId)
      .value_or(false);
}

}  // namespace

std::vector<OCRJob> AttachmentTextStore::dueBacklogJobs(Timestamp now, std::int64_t limit) const {
  return database.read([&](Connection& c) {
    auto statement = c.prepare(kDueBacklogSql);
    statement.bindAll(currentVersion, now - retryDelay, now - retryDelay, now - missingRetryDelay,
                      nonNegative(limit));
    return jobsOf(statement);
  });
}

std::vector<std::pair<OCRJob, OCRFileFacts>> AttachmentTextStore::recentlyFailedJobs(
    Timestamp now, std::int64_t limit) const {
  return database.read([&](Connection& c) {
    auto statement = c.prepare(kRecentlyFailedSql);
    statement.bindAll(now - retryDelay, nonNegative(limit));
    std::vector<std::pair<OCRJob, OCRFileFacts>> rows;
    while (statement.step())
      rows.emplace_back(OCRJob{statement.columnText(0), statement.columnText(1)},
                        OCRFileFacts{statement.columnInt64(2), statement.columnTimestamp(3)});
    return rows;
  });
}

std::vector<OCRJob> AttachmentTextStore::dueJobs(const std::string& noteId) const {
  return database.read([&](Connection& c) {
    auto statement = c.prepare(kDueJobsSql);
    statement.bindAll(noteId, currentVersion);
    return jobsOf(statement);
  });
}

std::optional<Timestamp> AttachmentTextStore::currentUpdatedAt(const std::string& noteId,
                                                               const std::string& filename) const {
  return database.read([&](Connection& c) {
    return c.selectOne<Timestamp>(kCurrentUpdatedAtSql, noteId, FilenameKey::make(filename));
  });
}

bool AttachmentTextStore::isEligible(const std::string& noteId, const std::string& filename) const {
  return currentUpdatedAt(noteId, filename).has_value();
}

bool AttachmentTextStore::hasStagingBatch(const std::string& noteId) const {
  return database.read([&](Connection& c) { return staging(noteId, c); });
}

std::optional<std::string> AttachmentTextStore::reusableText(const std::string& sha256) const {
  return database.read([&](Connection& c) {
    // Text kept from a download counts too: version -1 gives abs 1, which meets a current version
    // of 1.
    return c.selectOne<std::string>(
        "SELECT a.ocrText FROM attachment a JOIN note n ON n.id = a.noteId WHERE a.sha256 = ? AND "
        "a.ocrState = 'done' AND a.ocrText IS NOT NULL AND abs(a.ocrVersion) >= ? AND "
        "n.isLocked = 0 AND n.deletedAt IS NULL ORDER BY a.ocrAt DESC LIMIT 1",
        sha256, currentVersion);
  });
}

// All checks and the update share one write transaction, so eligibility cannot change between
// them. A result that fails a check is dropped silently. The version is the caller's, not
// currentVersion, so a result is recorded under the version the caller names.
void AttachmentTextStore::storeResult(const std::string& noteId, const std::string& filename,
                                      std::optional<Timestamp> expectedUpdatedAt,
                                      const OCRResult& result, int version,
                                      const std::optional<OCRFileFacts>& facts) const {
  const std::string key = FilenameKey::make(filename);
  database.write([&](Connection& c) {
    std::string noteText;
    {
      auto note = c.prepare("SELECT text, isLocked, deletedAt, location FROM note WHERE id = ?");
      note.bindAll(noteId);
      if (!note.step() || note.columnBool(1) || !note.isNull(2) || note.columnText(3) == "trash")
        return;
      // Kept for the index refresh at the end, which needs the note's own text beside the
      // recognised text.
      noteText = note.columnText(0);
    }
    if (staging(noteId, c)) return;

    auto row = c.prepare(
        "SELECT ocrState, ocrText, byteSize, fileModifiedAt, updatedAt FROM attachment WHERE "
        "noteId = ? AND filenameKey = ? AND deletedAt IS NULL");
    row.bindAll(noteId, key);
    if (!row.step()) return;
    const bool doneWithText = row.columnText(0) == "done" && !row.isNull(1);
    const auto storedSize = row.column<std::optional<std::int64_t>>(2);
    const auto storedModifiedAt = row.column<std::optional<Timestamp>>(3);
    const Timestamp updatedAt = row.columnTimestamp(4);
    // The columns needed later have been copied out by now, as they can be read only while the
    // statement stands on its row.
    row.reset();
    // Stored dates keep milliseconds only, so the expected value is rounded before the exact
    // comparison; otherwise leftover microseconds would make an untouched row look changed.
    // Without an expected value this check is skipped.
    if (expectedUpdatedAt && roundToMilliseconds(*expectedUpdatedAt) != updatedAt) return;

    const Timestamp now = clock->now();
    // The facts' columns, both NULL without facts.
    const DatabaseValue size = facts ? DatabaseValue(facts->size) : DatabaseValue(nullptr);
    const DatabaseValue modifiedAt =
        facts ? DatabaseValue(formatTimestamp(facts->modifiedAt)) : DatabaseValue(nullptr);
    int changed = 0;
    switch (result.kind) {
      case OCRResult::Kind::text:
        // Size and date come from the result itself, not from the facts argument, so they describe
        // the file the text was read from.
        changed = c.execute(
            "UPDATE attachment SET ocrState = 'done', ocrText = ?, ocrAt = ?, ocrVersion = ?, "
            "sha256 = ?, byteSize = ?, fileModifiedAt = ?, updatedAt = ? WHERE noteId = ? AND "
            "filenameKey = ? AND deletedAt IS NULL",
            clipText(result.text, maxStoredCharacters), now, version, result.sha256,
            result.byteSize, result.modifiedAt, now, noteId, key);
        break;
      case OCRResult::Kind::none:
        // COALESCE keeps the stored digest when the extraction ended before computing one. Size
        // and date stay as they were.
        changed = c.execute(
            "UPDATE attachment SET ocrState = 'none', ocrText = NULL, ocrAt = ?, ocrVersion = ?, "
            "sha256 = COALESCE(?, sha256), updatedAt = ? WHERE noteId = ? AND filenameKey = ? AND "
            "deletedAt IS NULL",
            now, version, result.sha256, now, noteId, key);
        break;
      case OCRResult::Kind::skipped:
        changed = c.execute(kStateSql, "skipped", now, version, size, modifiedAt, now, noteId, key);
        break;
      case OCRResult::Kind::failed: {
        // A failed read of an unchanged file keeps what an earlier read recognised.
        const bool unchanged = facts && storedSize && storedModifiedAt &&
                               facts->matches(OCRFileFacts{*storedSize, *storedModifiedAt});
        // Text survives only when size and date show the same file. If either side lacks its
        // facts, the file counts as changed and the old text is cleared below.
        if (doneWithText && unchanged) {
          c.execute(kTimesOnlySql, now, now, noteId, key);
          return;
        }
        changed = c.execute(kStateSql, "failed", now, version, size, modifiedAt, now, noteId, key);
        break;
      }
      case OCRResult::Kind::missing:
        // Recognised text outlives an absent file without any comparison of facts, as there is no
        // file to compare with.
        if (doneWithText) {
          c.execute(kTimesOnlySql, now, now, noteId, key);
          return;
        }
        // Version, size and date become NULL because no file was read; the backlog finds such a
        // row by its state and ocrAt alone.
        changed = c.execute(kStateSql, "missing", now, nullptr, nullptr, nullptr, now, noteId, key);
        break;
    }
    // The branches that keep the old text return earlier, so the index is refreshed only after a
    // full state update that matched a row.
    if (changed > 0) NoteIndexer::updateOCRText(noteId, noteText, c);
  });
}

void AttachmentTextStore::keepTextAfterDownload(const std::string& attachmentId,
                                                const AttachmentFiles::Staged& staged,
                                                const std::string& filename,
                                                Connection& connection) const {
  // Names are compared exactly here, not through FilenameKey as in the other methods.
  const auto entry = std::find_if(staged.entries.begin(), staged.entries.end(),
                                  [&](const auto& e) { return e.filename == filename; });
  if (entry == staged.entries.end()) throw SyncQueueError::snapshotUnavailable();
  const auto facts = OCRFileFacts::read(entry->path);
  if (!facts) throw SyncQueueError::snapshotUnavailable();
  // The size read from the staged file is part of the WHERE clause, so text belonging to a file of
  // another size matches no row and ends in the throw below. Negating the version marks the text
  // as kept: at version 1 the row stores -1, which is not due now but becomes due once
  // currentVersion is 2.
  const int changed = connection.execute(
      "UPDATE attachment SET ocrVersion=?,ocrAt=?,fileModifiedAt=? WHERE id=? AND byteSize=? AND "
      "ocrState='done' AND ocrText IS NOT NULL",
      -currentVersion, clock->now(), facts->modifiedAt, attachmentId, facts->size);
  if (changed != 1) throw SyncQueueError::snapshotUnavailable();
}

}  // namespace kivo

#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "archive/portable_zip.h"
#include "archive/zip_archive.h"
#include "attachments/locked_work_folder.h"
#include "backup/backup_error.h"
#include "backuppackage/backup_package.h"
#include "backuppackage/package_reading.h"
#include "backuppackage/restore_beside.h"
#include "backuppackage/staging_file.h"
#include "crypto/chunked_cipher.h"
#include "crypto/crypto_envelope.h"
#include "crypto/note_cipher.h"
#include "db/database_error.h"
#include "db/log_scrub_mark.h"
#include "db/note_indexer.h"
#include "db/note_snapshots.h"
#include "db/sqlite_heap_bound.h"
#include "focus/capture_lock_guard.h"
#include "foundation/batch_workers.h"
#include "foundation/canonical_key.h"
#include "foundation/durable_file.h"
#include "foundation/log.h"
#include "foundation/title_key.h"
#include "foundation/uuid_text.h"
#include "foundation/uuid_v7.h"
#include "store/note_file_cleanup.h"
#include "store/search_purge.h"
#include "store/watch_command.h"
#include "sync/sync_queue.h"

namespace kivo {

namespace fs = std::filesystem;

namespace {

using BK = BackupError::Kind;
using Staged = AttachmentFiles::Staged;

// The vault keys of the two notes passwords when sealed content has to change key.
struct RekeyPair {
  SymmetricKey backupKey;
  SymmetricKey libraryKey;
};

std::optional<Timestamp> dateOf(const std::optional<std::int64_t>& ms) {
  if (!ms) return std::nullopt;
  return timestampFromMilliseconds(*ms);
}

// A payload, a sealed snapshot text or a locked note's file: what a different notes password
// would leave unreadable.
bool hasSealedContent(const BackupNoteRecord& record) {
  if (record.note.encryptedPayload) return true;
  if (record.snapshots) {
    for (const BackupSnapshot& snapshot : *record.snapshots)
      if (snapshot.sealedText) return true;
  }
  if (record.note.isLocked) {
    for (const BackupAttachment& a : record.attachments)
      if (!a.isMissing.value_or(false)) return true;
  }
  return false;
}

std::string resealed(std::string_view box, const RekeyPair& keys, std::string_view context) {
  return NoteCipher::seal(NoteCipher::open(box, keys.backupKey, context), keys.libraryKey, context);
}

void insertEnvelope(Connection& c, const std::string& envelope) {
  c.execute(
      "INSERT INTO crypto_envelope(id,envelope) VALUES(1,?) ON CONFLICT(id) DO UPDATE SET "
      "envelope=excluded.envelope",
      bytesOf(envelope));
}

// Both envelopes opened when a merge brings sealed content from another notes password.
std::optional<RekeyPair> rekeyingPair(bool sealed, const std::optional<Bytes>& libraryEnvelope,
                                      const BackupLibraryMetadata& metadata,
                                      const std::optional<std::string>& backupPassword,
                                      const std::optional<std::string>& currentPassword) {
  if (!sealed || !libraryEnvelope || !metadata.lockEnvelope) return std::nullopt;
  const CryptoEnvelope backup = CryptoEnvelope::decode(*metadata.lockEnvelope);
  const CryptoEnvelope current = CryptoEnvelope::decode(std::string_view(
      reinterpret_cast<const char*>(libraryEnvelope->data()), libraryEnvelope->size()));
  if (backup == current) return std::nullopt;
  if (!backupPassword || !currentPassword) throw BackupError(BK::passwordsRequired);
  SymmetricKey backupKey = CryptoEnvelope::openVaultKey(backup, *backupPassword);
  SymmetricKey libraryKey = CryptoEnvelope::openVaultKey(current, *currentPassword);
  return RekeyPair{std::move(backupKey), std::move(libraryKey)};
}

// Starts writing a staged file out now, so that the one sync before the commit finds little
// left to write. Only a head start: a failure changes nothing.
void startWriteback(const fs::path& file) noexcept {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  ::close(fd);
}

// Stages the note's files from the package: linked (or copied) as they are, or re-encrypted chunk
// by chunk when a locked note changes key. Nothing writes the unpacked package's files again.
Staged stageNoteFiles(const BackupNoteRecord& record, const fs::path& packageFolder,
                      const std::optional<RekeyPair>& keys, const AttachmentFiles& files) {
  std::vector<std::string> names;
  for (const BackupAttachment& a : record.attachments)
    if (!a.isMissing.value_or(false)) names.push_back(a.filename);
  const fs::path assets = packageFolder / (record.note.id + ".textbundle") / "assets";
  const bool rekey = record.note.isLocked && keys;
  return files.stageFiles(record.note.id, names,
                          [&](const std::string& filename, const fs::path& destination) {
                            const fs::path source = assets / filename;
                            if (rekey) {
                              ChunkedCipher::reencrypt(source, destination, keys->backupKey,
                                                       keys->libraryKey, filename, filename);
                            } else {
                              linkOrCopyStagingFile(source, destination);
                            }
                            startWriteback(destination);
                          },
                          false);
}

void insertNoteRow(Connection& c, const SyncNotePayload& n, std::optional<std::string> payload,
                   std::int64_t revision) {
  Note note;
  note.id = n.id;
  note.text = n.text;
  note.title = n.title;
  note.titleKey = TitleKey::make(n.title);
  note.createdAt = timestampFromMilliseconds(n.createdAt);
  note.modifiedAt = timestampFromMilliseconds(n.modifiedAt);
  const auto location = noteLocationFromRaw(n.location);
  if (!location) throw BackupError(BK::invalidManifest);
  note.location = *location;
  note.trashedAt = dateOf(n.trashedAt);
  note.archivedAt = dateOf(n.archivedAt);
  note.isPinnedGlobal = n.isPinnedGlobal;
  note.isReadOnly = n.isReadOnly;
  note.isLocked = n.isLocked;
  if (payload) note.encryptedPayload = bytesOf(*payload);
  note.revision = revision;
  note.insert(c);
}

void insertAttachmentRows(Connection& c, const BackupNoteRecord& record) {
  const bool locked = record.note.isLocked;
  for (const BackupAttachment& a : record.attachments) {
    const char* ocrState = locked ? "locked" : (a.ocrText ? "done" : "pending");
    c.execute(
        "INSERT INTO attachment(id,noteId,filename,filenameKey,createdAt,updatedAt,uti,width,"
        "height,ocrState,ocrText,deletedAt)\nVALUES(?,?,?,?,?,?,?,?,?,?,?,?)",
        a.id, record.note.id, a.filename, AttachmentFiles::filenameKey(a.filename),
        timestampFromMilliseconds(a.createdAt), timestampFromMilliseconds(a.updatedAt), a.uti,
        a.width, a.height, ocrState, locked ? std::nullopt : a.ocrText, dateOf(a.deletedAt));
  }
}

// Reminders, hides, snapshots, pins and the conflict marker of one restored note.
void insertNoteHistory(Connection& c, const BackupNoteRecord& record,
                       const std::optional<RekeyPair>& keys) {
  const std::string& id = record.note.id;
  for (const BackupPing& ping : record.pings.value_or(std::vector<BackupPing>{})) {
    c.execute(
        "INSERT INTO note_ping(id,noteId,anchorLine,anchorHash,fireAt,firedAt,createdAt) "
        "VALUES(?,?,?,?,?,?,?)",
        ping.id, id, ping.anchorLine, ping.anchorHash, timestampFromMilliseconds(ping.fireAt),
        dateOf(ping.firedAt), timestampFromMilliseconds(ping.createdAt));
  }
  for (const BackupHide& hide : record.hides.value_or(std::vector<BackupHide>{})) {
    c.execute("INSERT INTO focus_hide(candidateKey,noteId,hiddenUntil) VALUES(?,?,?)",
              hide.candidateKey, id, timestampFromMilliseconds(hide.hiddenUntil));
  }
  for (const BackupSnapshot& snapshot : record.snapshots.value_or(std::vector<BackupSnapshot>{})) {
    std::optional<Bytes> sealed;
    if (snapshot.sealedText) {
      sealed = bytesOf(
          keys ? resealed(*snapshot.sealedText, *keys, NoteSnapshots::sealingContext(snapshot.id))
               : *snapshot.sealedText);
    }
    c.execute("INSERT INTO note_snapshot(id,noteId,takenAt,text,sealedText) VALUES(?,?,?,?,?)",
              snapshot.id, id, timestampFromMilliseconds(snapshot.takenAt), snapshot.text, sealed);
  }
  for (const std::string& path : record.note.pinnedTags) {
    c.execute(
        "INSERT OR IGNORE INTO note_pin(noteId,tagId)\nSELECT ?,t.id FROM tag t JOIN note_tag nt "
        "ON nt.tagId=t.id WHERE nt.noteId=? AND t.pathKey=?",
        id, id, CanonicalKey::make(path));
  }
  if (const auto& conflict = record.note.conflict) {
    c.execute(
        "INSERT INTO sync_conflict(noteId,originalNoteId,rejectedMutationId,remoteRevision) "
        "VALUES(?,?,?,?)",
        id, conflict->originalNoteId, conflict->rejectedMutationId, conflict->remoteRevision);
  }
}

// The library's notes before the restore, by id with their revisions: one sorted list, not a
// list beside a map of the same ids.
class ExistingNotes {
 public:
  explicit ExistingNotes(Connection& c) {
    auto rows = c.prepare("SELECT id,revision FROM note");
    while (rows.step()) notes_.emplace_back(rows.columnText(0), rows.column<std::int64_t>(1));
    std::sort(notes_.begin(), notes_.end());
  }
  std::optional<std::int64_t> revisionOf(std::string_view id) const {
    const auto at = std::lower_bound(notes_.begin(), notes_.end(), id,
                                     [](const std::pair<std::string, std::int64_t>& note,
                                        std::string_view wanted) { return note.first < wanted; });
    if (at == notes_.end() || at->first != id) return std::nullopt;
    return at->second;
  }
  bool has(std::string_view id) const { return revisionOf(id).has_value(); }
  const std::vector<std::pair<std::string, std::int64_t>>& all() const { return notes_; }

 private:
  std::vector<std::pair<std::string, std::int64_t>> notes_;
};

// Tag preferences, settings, the not-today time and external references.
void applyLibraryRows(Connection& c, BackupRestoreMode mode, const BackupLibraryMetadata& metadata,
                      const std::set<std::string>& existingTagKeys,
                      const ExistingNotes& existingNotes, Timestamp now) {
  const bool merge = mode == BackupRestoreMode::merge;
  for (const SyncTagPreferencePayload& tag : metadata.tagPreferences) {
    const std::string key = CanonicalKey::make(tag.path);
    if (merge && existingTagKeys.count(key)) continue;
    c.execute(
        "INSERT INTO tag(id,pathKey,displayPath,iconName,isPinned,sortIndex) "
        "VALUES(?,?,?,?,?,?)\nON CONFLICT(pathKey) DO UPDATE SET iconName=excluded.iconName,"
        "isPinned=excluded.isPinned,sortIndex=excluded.sortIndex",
        newUUIDv7(now), key, tag.path, tag.iconName, tag.isPinned, tag.sortIndex);
  }
  for (const SyncSettingPayload& setting : metadata.settings)
    c.execute("INSERT OR IGNORE INTO setting(key,value) VALUES(?,?)", setting.key, setting.value);
  if (metadata.notTodayUntil) {
    c.execute(
        "INSERT OR IGNORE INTO focus_hide(candidateKey,noteId,hiddenUntil) VALUES('pool',NULL,?)",
        timestampFromMilliseconds(*metadata.notTodayUntil));
  }
  for (const SyncExternalRefPayload& ref : metadata.externalRefs) {
    std::optional<std::int64_t> importedRevision;
    if (ref.noteId && !(merge && existingNotes.has(*ref.noteId))) {
      importedRevision =
          c.selectOne<std::int64_t>("SELECT revision FROM note WHERE id=?", *ref.noteId);
    }
    c.execute(
        "INSERT OR IGNORE INTO external_ref(source,externalId,noteId,lastSeenModified,"
        "lastSeenHash,lastSeenTextHash,lastSeenMeta,importedRevision,importedTextHash)\n"
        "VALUES(?,?,?,?,?,?,?,?,?)",
        ref.source, ref.externalId, ref.noteId, dateOf(ref.lastSeenModified), ref.lastSeenHash,
        ref.lastSeenTextHash, ref.lastSeenMeta, importedRevision, ref.importedTextHash);
  }
}

// The backup's locked notes whose rows the library holds plain. Once restored they are locked,
// and no backup may keep their plain text: the safety backup leaves them out, so that finishing
// their lock does not have to remove it.
std::set<std::string> plainNotesToLock(const AppDatabase& database,
                                       const std::set<std::string>& lockedIds) {
  return database.read([&](Connection& c) {
    std::set<std::string> ids;
    for (const std::string& id : lockedIds) {
      if (c.selectOne<bool>("SELECT isLocked=0 FROM note WHERE id=?", id).value_or(false))
        ids.insert(id);
    }
    return ids;
  });
}

std::set<std::string> lockedNoteIds(const std::vector<std::string>& noteIds,
                                    const std::vector<std::uint8_t>& flags) {
  std::set<std::string> ids;
  for (std::size_t i = 0; i < noteIds.size(); ++i)
    if (flags[i] & RestoreNotes::locked) ids.insert(noteIds[i]);
  return ids;
}

// Runs each of `work` on a thread of its own, the last on this one, and returns once all have
// returned; one after another when no thread can be started. None may throw.
void overlapped(const std::vector<std::function<void()>>& work) noexcept {
  std::vector<std::jthread> threads;
  std::size_t i = 0;
  try {
    for (; i + 1 < work.size(); ++i) threads.emplace_back(work[i]);
  } catch (...) {
    // Those not started run here.
  }
  for (; i < work.size(); ++i) work[i]();
}

// How long a stopped restore spends removing its unpacked package, and its library built beside.
constexpr std::chrono::milliseconds kStoppedCleanUpTime{1'500};
constexpr std::chrono::milliseconds kStoppedSideRemovalTime{300};

// Search content is written in runs of at most this many notes or bytes of text, so that the
// transaction holds a run's worth, never the library's.
constexpr std::size_t kSearchRunNotes = 512;
constexpr std::size_t kSearchRunBytes = 4u << 20;

// The notes the archive's records mark locked, read straight from the archive before it is
// unpacked and checked; none when it cannot be read so (unpacking it then says why). Only a
// guess: the restore compares it with the checked records.
std::optional<std::set<std::string>> lockedNoteIdsIn(const fs::path& file,
                                                     std::stop_token stop) noexcept {
  try {
    const ZipReader reader(file);
    if (reader.entryCount() >
        static_cast<std::uint64_t>(BackupPackage::archiveLimits(reader).entries))
      return std::nullopt;
    std::set<std::string> ids;
    bool stopped = false;
    reader.forEachEntry([&](const ZipEntry& entry) {
      if (stopped || stop.stop_requested()) {
        stopped = true;
        return;
      }
      const std::string_view path = entry.path;
      if (entry.kind != ZipEntry::Kind::file || !path.ends_with(".textbundle/record.json") ||
          std::count(path.begin(), path.end(), '/') != 1)
        return;
      if (entry.size > kMaxWholeFileBytes) throw BackupError(BK::invalidManifest);
      std::string bytes;
      bytes.reserve(static_cast<std::size_t>(entry.size));
      reader.extract(entry, [&](std::string_view chunk) {
        if (bytes.size() + chunk.size() > entry.size) throw BackupError(BK::invalidManifest);
        bytes.append(chunk);
      });
      const BackupNoteRecord record = decodeBackupNoteRecord(parseSyncJSON(bytes));
      if (record.note.isLocked) ids.insert(record.note.id);
    });
    if (stopped) return std::nullopt;
    return ids;
  } catch (...) {
    return std::nullopt;
  }
}

// A safety backup written while the backup being restored is unpacked and checked. It is
// catalogued at once but prunes older safety backups only once the restore goes ahead; a
// restore that stops before that removes it again, so a refused file changes nothing.
class EarlySafetyBackup {
 public:
  EarlySafetyBackup(const BackupPackage& package, const fs::path& restoring, std::stop_token stop)
      : package_(package),
        url_(package.library.paths.backupsURL() /
             ("morvelin-safety-" + newUUIDv7(package.now()) + ".morvelin-backup")),
        thread_([this, restoring](std::stop_token own) { run(restoring, own); }),
        linked_(stop, [this] { thread_.request_stop(); }) {}
  EarlySafetyBackup(const EarlySafetyBackup&) = delete;
  EarlySafetyBackup& operator=(const EarlySafetyBackup&) = delete;
  // Stops a backup still being written and removes one already written.
  ~EarlySafetyBackup() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    if (!written_) return;
    try {
      package_.library.database.write([&](Connection& c) {
        c.execute("DELETE FROM backup_catalog WHERE filename=?", url_.filename().string());
      });
      std::error_code ignored;
      fs::remove(url_, ignored);
    } catch (const std::exception& e) {
      Log::of("library").error(std::string("restore: an unused safety backup stays: ") + e.what());
    }
  }

  // Waits for the backup. It is kept when it left out exactly `withheld`: then older safety
  // backups are pruned, keeping `restoring`, and its path is returned. Otherwise (or when it
  // could not be written) nullopt, and it is gone when this object is.
  std::optional<fs::path> finish(const fs::path& restoring, const std::set<std::string>& withheld) {
    written_signal_.wait();
    if (!written_ || withheld_ != withheld) return std::nullopt;
    written_ = false;  // from here on it is the restore's, whatever happens
    package_.library.database.write(
        [&](Connection& c) { package_.library.recordSafetyBackup(c, url_, restoring); });
    return url_;
  }

  // Waits until its thread has ended, before the sync that makes the restored files durable.
  void settle() {
    if (thread_.joinable()) thread_.join();
  }

  // Held while the backup is read back. The check of the file being restored takes it too: each
  // holds its archive's lists, and both at once would be the restore's peak.
  std::mutex& archiveTurn() { return turn_; }

 private:
  void run(const fs::path& restoring, std::stop_token stop) noexcept {
    try {
      if (const auto locked = lockedNoteIdsIn(restoring, stop)) {
        withheld_ = plainNotesToLock(package_.library.database, *locked);
        package_.writeBackupFile(url_, false, std::nullopt, stop, withheld_, &turn_);
        written_ = true;
      }
    } catch (...) {
      // The restore writes its safety backup again in its own time and reports what fails.
    }
    written_signal_.count_down();
  }

  const BackupPackage& package_;
  fs::path url_;
  std::set<std::string> withheld_;
  bool written_ = false;
  std::latch written_signal_{1};
  std::mutex turn_;
  std::jthread thread_;
  std::stop_callback<std::function<void()>> linked_;
};

// A write rolled back leaves its frames in the log, as many as the library's pages it wrote, and
// the last connection to close deletes the file: emptied here instead, so that quitting does
// not wait for it. Through the writer, which a search merge's step gives up for it; a reader
// still open is not waited for, and the log is then left to the last close, as before.
// A replace-all's commit leaves the whole restored library in the log, the old one's pages still
// in the file: there the readers are waited for until `stop` comes, and `stop` keeps the
// checkpoint from starting or cuts it short. Stopped, the log stays for the next open to empty
// (its mark says so) and the process ends without copying it. Whether the log was emptied.
bool emptyLog(const AppDatabase& database, std::optional<std::stop_token> stop = {}) noexcept {
  try {
    DatabasePool& pool = *database.pool();
    if (pool.isInMemory()) return true;
    // Stopped already: the writer, which another write may hold, is not waited for.
    if (stop && stop->stop_requested()) {
      pool.leaveLogToNextOpen();
      return false;
    }
    return pool.writeWithoutTransaction([&](Connection& c) {
      const auto patience = pool.configuration().busyTimeout;
      struct PatienceBack {
        Connection& c;
        int ms;
        ~PatienceBack() { sqlite3_busy_timeout(c.handle(), ms); }
      } back{c, static_cast<int>(patience.count())};
      struct Waiting {
        std::stop_token stop;
        std::chrono::steady_clock::time_point until;
      } waiting{stop.value_or(std::stop_token{}),
                std::chrono::steady_clock::now() + (stop ? patience : patience.zero())};
      sqlite3_busy_handler(
          c.handle(),
          [](void* context, int) {
            const auto& w = *static_cast<const Waiting*>(context);
            if (w.stop.stop_requested() || std::chrono::steady_clock::now() >= w.until) return 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return 1;
          },
          &waiting);
      // Unlike a statement, the checkpoint's call does not clear an interrupt asked for before
      // it began, so a stop between the look below and its start still cuts it short.
      const std::stop_callback interrupt(waiting.stop, [&c] { sqlite3_interrupt(c.handle()); });
      int rc = SQLITE_INTERRUPT;
      if (!waiting.stop.stop_requested())
        rc = sqlite3_wal_checkpoint_v2(c.handle(), "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr,
                                       nullptr);
      if (rc == SQLITE_OK) return true;
      if (waiting.stop.stop_requested()) {
        pool.leaveLogToNextOpen();
        return false;
      }
      Log::of("library").notice(std::string("restore: the log is left to the last close: ") +
                                sqlite3_errstr(rc));
      return false;
    });
  } catch (const std::exception& e) {
    Log::of("library").notice(std::string("restore: the log is left to the last close: ") +
                              e.what());
    return false;
  }
}

// Puts each restored note's staged files in place apart from the others' (moves, then the
// batch's folder and row): a few threads overlap the moves and folder removals that take most of
// this step. A stop leaves the batches not yet begun, each with its row and folder, to the next
// launch's recovery, which finishes them as after a kill. Whether every batch was begun.
bool installStaged(const AttachmentFiles& files, const std::vector<Staged>& batches,
                   std::stop_token stop, const std::function<void()>& installed) {
  try {
    BatchWorkers::forEach(batches.size(), 4, [&](std::size_t i) {
      throwIfCancelled(stop);
      files.finishStaged(batches[i]);
      if (installed) installed();
    });
    return true;
  } catch (const Cancelled&) {
    return false;
  }
}

}  // namespace

std::uint8_t RestoreNotes::flagsOf(const BackupNoteRecord& record) {
  std::uint8_t flags = 0;
  if (record.note.isLocked) flags |= locked;
  if (hasSealedContent(record)) flags |= sealed;
  if (!std::all_of(record.attachments.begin(), record.attachments.end(),
                   [](const BackupAttachment& a) { return a.isMissing.value_or(false); }))
    flags |= hasFiles;
  return flags;
}

RestoreNotes RestoreNotes::of(const std::vector<BackupNoteRecord>& records) {
  RestoreNotes notes;
  for (const BackupNoteRecord& record : records) {
    notes.ids.push_back(record.note.id);
    notes.flags.push_back(flagsOf(record));
  }
  notes.read = [&records](std::size_t i) { return records[i]; };
  return notes;
}

fs::path BackupPackage::writeSafetyBackup(const fs::path& restoring, std::stop_token stop,
                                          const std::set<std::string>& withheld) const {
  const fs::path url =
      library.paths.backupsURL() / ("morvelin-safety-" + newUUIDv7(now()) + ".morvelin-backup");
  writeBackupFile(url, false, restoring, stop, withheld);
  return url;
}

void BackupPackage::discardUncommittedStaging(bool committed,
                                              const std::vector<Staged>& stagedBatches,
                                              const AttachmentFiles& files) noexcept {
  if (committed) return;
  // Removing each note's staged files waits on the disk, and quitting waits for it after a stop:
  // a few threads overlap the removals, as they overlap the moves after a commit.
  try {
    BatchWorkers::forEach(stagedBatches.size(), 4,
                          [&](std::size_t i) { files.discard(stagedBatches[i]); });
  } catch (...) {
    // No thread could be started: one by one, a batch already removed costing nothing.
    for (const Staged& staged : stagedBatches) files.discard(staged);
  }
}

bool BackupPackage::hasUnfinishedBatches(const std::vector<Staged>& stagedBatches, Connection& c) {
  for (const Staged& staged : stagedBatches) {
    if (c.selectOne<bool>("SELECT EXISTS(SELECT 1 FROM staging_batch WHERE id=?)", staged.batchID)
            .value_or(false))
      return true;
  }
  return false;
}

void BackupPackage::applyRestore(Connection& c, BackupRestoreMode mode, const RestoreNotes& notes,
                                 const BackupLibraryMetadata& metadata,
                                 const std::optional<std::string>& backupPassword,
                                 const std::optional<std::string>& currentPassword,
                                 const fs::path& packageFolder, const AttachmentFiles& files,
                                 RestoreProgress& progress, std::stop_token stop) const {
  const bool replaceAll = mode == BackupRestoreMode::replaceAll;
  const std::size_t count = notes.ids.size();
  if (replaceAll) {
    for (std::size_t i = 0; i < count; ++i)
      if (notes.flags[i] & RestoreNotes::locked) CaptureLockGuard::noteWillLock(notes.ids[i]);
  }
  refusePendingEdits(library.paths.journalURL());
  if (c.selectOne<std::int64_t>("SELECT (SELECT COUNT(*) FROM staging_batch)+"
                                "(SELECT COUNT(*) FROM privacy_transition)")
          .value_or(1) != 0)
    throw BackupError(BK::pendingFiles);

  const ExistingNotes existingNotes(c);
  std::set<std::string> existingTagKeys;
  {
    auto rows = c.prepare("SELECT pathKey FROM tag");
    while (rows.step()) existingTagKeys.insert(rows.columnText(0));
  }

  // One bit a note, not its record: whether the library keeps its own.
  std::vector<bool> selected(count, true);
  bool sealedSelected = false;
  progress.keptExisting = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (!replaceAll && existingNotes.has(notes.ids[i])) {
      selected[i] = false;
      ++progress.keptExisting;
    } else if (notes.flags[i] & RestoreNotes::sealed) {
      sealedSelected = true;
    }
  }

  const auto libraryEnvelope =
      c.selectOne<Bytes>("SELECT envelope FROM crypto_envelope WHERE id=1");
  std::optional<RekeyPair> keys;
  if (!replaceAll)
    keys = rekeyingPair(sealedSelected, libraryEnvelope, metadata, backupPassword, currentPassword);
  throwIfCancelled(stop);

  if (replaceAll) {
    // The backup's ids in order by their places, not a second copy of them.
    std::vector<std::uint32_t> kept(count);
    for (std::uint32_t i = 0; i < kept.size(); ++i) kept[i] = i;
    std::sort(kept.begin(), kept.end(),
              [&](std::uint32_t a, std::uint32_t b) { return notes.ids[a] < notes.ids[b]; });
    for (const auto& [id, revision] : existingNotes.all()) {
      const auto at = std::lower_bound(
          kept.begin(), kept.end(), id,
          [&](std::uint32_t i, const std::string& wanted) { return notes.ids[i] < wanted; });
      // Its files go once this commits; queued with it, a kill before they are gone leaves them
      // to the next launch.
      if (at == kept.end() || notes.ids[*at] != id) NoteFileCleanup::queue(c, id);
    }
    SearchPurge::removeAll(c);
    c.execute("DELETE FROM note");
    c.execute("DELETE FROM external_ref");
    c.execute("DELETE FROM tag");
    c.execute("DELETE FROM crypto_envelope");
    c.execute("DELETE FROM focus_hide WHERE noteId IS NULL");
    for (const std::string& key : SyncSettingPayload::syncedKeys())
      c.execute("DELETE FROM setting WHERE key=?", key);
    if (metadata.lockEnvelope) insertEnvelope(c, *metadata.lockEnvelope);
  } else if (!libraryEnvelope && metadata.lockEnvelope) {
    insertEnvelope(c, *metadata.lockEnvelope);
  }

  // Nothing in the loop reads search content; it is written a run at a time.
  NoteIndexer::SearchContentBatch searchContent(c);
  std::size_t runNotes = 0, runBytes = 0;
  for (std::size_t i = 0; i < count; ++i) {
    throwIfCancelled(stop);
    if (!selected[i]) {
      if (notes.done) notes.done(i);
      continue;
    }
    const BackupNoteRecord record = notes.read(i);
    if (notes.done) notes.done(i);
    if (record.note.id != notes.ids[i]) throw BackupError(BK::invalidManifest);
    const SyncNotePayload& n = record.note;
    for (const BackupAttachment& a : record.attachments) {
      if (c.selectOne<bool>("SELECT EXISTS(SELECT 1 FROM attachment WHERE id=?)", a.id)
              .value_or(false))
        throw BackupError(BK::attachmentIdentityCollision);
    }
    std::vector<std::string> historyIds;
    for (const BackupPing& ping : record.pings.value_or(std::vector<BackupPing>{}))
      historyIds.push_back(ping.id);
    for (const BackupSnapshot& s : record.snapshots.value_or(std::vector<BackupSnapshot>{}))
      historyIds.push_back(s.id);
    for (const std::string& id : historyIds) {
      if (c.selectOne<bool>("SELECT EXISTS(SELECT 1 FROM note_ping WHERE id=?) OR "
                            "EXISTS(SELECT 1 FROM note_snapshot WHERE id=?)",
                            id, id)
              .value_or(false))
        throw BackupError(BK::invalidManifest);
    }
    std::optional<std::string> payload = n.encryptedPayload;
    if (keys && payload) payload = resealed(*payload, *keys, n.id);

    // An empty batch has no folder and no row: nothing to sync, install or discard, so only
    // batches with files are kept for after the commit.
    Staged fresh = stageNoteFiles(record, packageFolder, keys, files);
    const bool hasFolder = !fresh.entries.empty();
    if (hasFolder) progress.stagedBatches.push_back(std::move(fresh));
    const Staged& staged = hasFolder ? progress.stagedBatches.back() : fresh;
    const std::optional<std::int64_t> previous = existingNotes.revisionOf(n.id);
    insertNoteRow(c, n, std::move(payload), previous ? *previous + 1 : 1);
    if (record.captureSource)
      c.execute("UPDATE note SET captureSource=? WHERE id=?", *record.captureSource, n.id);
    files.recordStaging(staged, std::nullopt, c);
    insertAttachmentRows(c, record);
    NoteIndexer::index(n.id, n.text, c);
    if (n.isLocked) {
      NoteIndexer::indexTags(n.directTags, n.id, c);
      c.execute("INSERT INTO privacy_transition(noteId,targetLocked,filenames) VALUES(?,1,?)", n.id,
                nlohmann::json(staged.names()).dump());
    } else {
      c.execute(
          "INSERT INTO note_ui_state(noteId,selection,foldState,scrollTop,lastOpenedAt) "
          "VALUES(?,?,?,?,?)",
          n.id, record.selection, record.foldState, record.scrollTop,
          dateOf(record.lastOpenedAt));
    }
    insertNoteHistory(c, record, keys);
    ++progress.restored;
    runBytes += n.text.size();
    if (++runNotes >= kSearchRunNotes || runBytes >= kSearchRunBytes) {
      searchContent.apply();
      runNotes = runBytes = 0;
    }
  }
  searchContent.apply();

  applyLibraryRows(c, mode, metadata, existingTagKeys, existingNotes, now());
  WatchCommands::resetWatchEpoch(c);
  // The service's versions are not older versions of these rows: the next run merges them in.
  if (replaceAll) SyncQueue::startOver(c);
  throwIfCancelled(stop);
}

BackupRestoreResult BackupPackage::restore(const fs::path& file, BackupRestoreMode mode,
                                           const std::optional<std::string>& backupPassword,
                                           const std::optional<std::string>& currentPassword,
                                           const std::function<void()>& afterCommit,
                                           std::stop_token stop) const {
  // A restore writes a library's worth of pages through the writer (64 MB of cache) and reads
  // the old one for its safety backup: the caches stay under the bound of bulk work instead.
  const SqliteHeapBound bound(SqliteHeapBound::kBulkWorkBytes);
  LockedWorkFolder work(temporaryDirectory, "morvelin-restore-");
  const fs::path folder = work.path();
  const AttachmentFiles files(library.paths, library.database);
  RestoreProgress progress;
  bool committed = false;
  // Held from before a replace-all's swap until its log is emptied: a process killed or stopped
  // in between leaves the emptying, and the old library's pages in the file, to the next open.
  std::optional<LogScrubMark> logMark;
  // Meanwhile no other write's commit copies that log into the file: a stop cannot cut it short.
  struct CheckpointHold {
    DatabasePool* pool = nullptr;
    ~CheckpointHold() { release(); }
    void release() noexcept {
      if (pool) std::exchange(pool, nullptr)->releaseAutomaticCheckpoints();
    }
  } checkpointHold;
  const auto settleLog = [&](bool emptied) {
    checkpointHold.release();
    if (!logMark) return;
    if (emptied) {
      logMark->dismiss();
    } else {
      logMark->leave();
    }
  };
  auto cleanUp = [&] {
    discardUncommittedStaging(committed, progress.stagedBatches, files);
    work.remove();
  };
  // A replace-all restore's safety backup is written while the file is checked.
  std::optional<EarlySafetyBackup> early;
  if (mode == BackupRestoreMode::replaceAll) early.emplace(*this, file, stop);
  try {
    // The archive stays open: the check reads the records and texts straight from it, and the
    // transaction reads each record from it again. Only the attachment files are unpacked, to be
    // staged from: the package's other files never reach the disk, nor have to be removed.
    const ZipReader reader = openArchive(file);
    const ZipIndex index(reader);
    const PackageFiles package = detail::archiveFiles(reader, index);
    // The check reads every record once; of each only a few bits stay until the transaction
    // reads it again, so a library of any size is restored in the memory of a few notes.
    RestoreNotes notes;
    {
      std::unique_lock<std::mutex> turn;
      if (early) turn = std::unique_lock(early->archiveTurn());
      notes.ids = readArchiveNotes(reader, index, folder, stop, [&](const BackupNoteRecord& r) {
        notes.flags.push_back(RestoreNotes::flagsOf(r));
      });
      // What the check freed goes back before the safety backup is read back.
      ::malloc_trim(0);
    }
    const BackupLibraryMetadata metadata =
        decodeBackupLibraryMetadata(parseSyncJSON(package.read("library.json")));
    notes.read = [&](std::size_t i) {
      return decodeBackupNoteRecord(
          parseSyncJSON(package.read(notes.ids[i] + ".textbundle/record.json")));
    };

    BackupRestoreResult result;
    if (mode == BackupRestoreMode::replaceAll) {
      const std::set<std::string> withheld =
          plainNotesToLock(library.database, lockedNoteIds(notes.ids, notes.flags));
      result.safetyBackup = early->finish(file, withheld);
      if (!result.safetyBackup) {
        early.reset();  // its catalogue row would count among the safety backups kept
        result.safetyBackup = writeSafetyBackup(file, stop, withheld);
      }
    }

    const auto restoring = [&](Connection& c) {
      try {
        // A statement under way stops as well: removing or indexing a large library's rows runs
        // long between the loop's looks at `stop`.
        const std::stop_callback interrupt(stop, [&c] { sqlite3_interrupt(c.handle()); });
        applyRestore(c, mode, notes, metadata, backupPassword, currentPassword, folder, files,
                     progress, stop);
      } catch (const DatabaseError& error) {
        if (error.code() == SQLITE_INTERRUPT) throwIfCancelled(stop);
        throw;
      }
      // Nothing reads the unpacked files any more. Removed before the sync, they never reach
      // the disk, and removing them stays cheap (freeing written blocks is not).
      removeStagingTree(folder);
      if (early) early->settle();
      work.remove();
      // The staged files were written without a sync each: they are made durable, with their
      // folders, before the transaction that records them commits.
      files.syncStaged(progress.stagedBatches);
    };
    if (mode == BackupRestoreMode::replaceAll) {
      logMark.emplace(library.database.pool());
      checkpointHold.pool = library.database.pool().get();
      checkpointHold.pool->holdAutomaticCheckpoints();
      // Removing every old note zeroes each of its pages: in a copy beside the library, not
      // through its log, where a stop would have to undo and empty a log of the library's size.
      detail::writeBeside(library.database, library.paths.backupsURL(), restoring, stop,
                          replacingStep, kStoppedSideRemovalTime);
    } else {
      library.database.write(restoring);
    }
    committed = true;
    settleLog(emptyLog(library.database, stop));
    if (afterCommit) afterCommit();

    const bool begunAll = installStaged(files, progress.stagedBatches, stop, noteFilesInstalled);
    // The dropped notes' files, between whose notes a stop ends it: the rest stay queued, and
    // nothing the person sees waits on them.
    if (!NoteFileCleanup::run(library.database, library.paths, stop, droppedNoteFilesRemoved))
      Log::of("library").notice("restore: stopped; the dropped notes' files go at the next launch");
    if (!begunAll) {
      Log::of("library").notice("restore: stopped; its files and locks finish at the next launch");
      throw BackupError(BK::restoreFilesPending);
    }
    // Stopped meanwhile, the read a busy library may queue is not waited for: the next launch
    // finishes what is left.
    if (!stop.stop_requested() && !progress.stagedBatches.empty() &&
        library.database.read(
            [&](Connection& c) { return hasUnfinishedBatches(progress.stagedBatches, c); }))
      throw BackupError(BK::restoreFilesPending);
    // Older backups may hold a restored locked note's plain text (a note of that id was plain
    // here once): finishing the lock needs them replaced, as locking a note does. Stopped, the
    // locks stay pending, as a kill leaves them, for the next launch to finish: each empties the
    // log, which may hold the whole restored library.
    try {
      finishPendingTransitions(stop);
    } catch (const Cancelled&) {
      Log::of("library").notice("restore: stopped; its locks finish at the next launch");
    }
    if (notifier) notifier->post();

    result.restored = progress.restored;
    result.keptExisting = progress.keptExisting;
    cleanUp();
    return result;
  } catch (...) {
    if (!stop.stop_requested()) {
      cleanUp();
      throw;
    }
    // Stopped (quitting waits for it): the rollback is done. Removing the staged and the
    // unpacked files and emptying the log each wait on the disk, so they overlap. What is not
    // gone within moments is left, unlocked, to the next restore's or check's removal of
    // abandoned folders.
    const auto until = std::chrono::steady_clock::now() + kStoppedCleanUpTime;
    bool removed = false;
    overlapped({[&] {
                  // An early safety backup still open holds a read the log has to wait for.
                  early.reset();
                  if (!committed) settleLog(emptyLog(library.database));
                },
                [&] { removed = removeStagingTree(folder, until); },
                [&] { discardUncommittedStaging(committed, progress.stagedBatches, files); }});
    if (removed) {
      work.remove();
    } else {
      work.leave();
    }
    throw;
  }
}

}  // namespace kivo

#include <errno.h>
#include <malloc.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "archive/portable_zip.h"
#include "attachments/locked_work_folder.h"
#include "backup/backup_error.h"
#include "backuppackage/backup_package.h"
#include "backuppackage/manifest_stream.h"
#include "backuppackage/staging_file.h"
#include "db/database_pool.h"
#include "foundation/durable_file.h"
#include "foundation/uuid_text.h"
#include "foundation/uuid_v7.h"

namespace kivo {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using BK = BackupError::Kind;
constexpr int kPackageCacheKiB = 2 * 1024;

// Makes the note bundles' folders and files on a few threads while the notes are read: a
// package is thousands of small files, and creating them one by one is most of writing it. The
// first failure is kept and given by the next submit() or by finish(); the jobs after it are
// dropped. At most kMaxWaiting jobs wait: reading runs ahead of the disk, and each job holds its
// bundle's bytes.
class BundleWriters {
 public:
  explicit BundleWriters(std::size_t threads) {
    for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
  }
  BundleWriters(const BundleWriters&) = delete;
  BundleWriters& operator=(const BundleWriters&) = delete;
  ~BundleWriters() {
    {
      const std::lock_guard lock(mutex_);
      closing_ = true;
      jobs_.clear();
    }
    wake_.notify_all();
    workers_.clear();  // joins
  }

  void submit(std::function<void()> job) {
    if (workers_.empty()) return job();
    {
      std::unique_lock lock(mutex_);
      room_.wait(lock, [&] { return jobs_.size() < kMaxWaiting || error_; });
      // After a failure (a full disk) reading stops: it went on through the whole library,
      // every bundle held while nothing waited for room any more.
      if (error_) std::rethrow_exception(error_);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
  }

  // Waits for every job handed in; throws the first failure.
  void finish() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return jobs_.empty() && busy_ == 0; });
    if (error_) std::rethrow_exception(error_);
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return closing_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      ++busy_;
      lock.unlock();
      room_.notify_one();
      try {
        job();
      } catch (...) {
        lock.lock();
        if (!error_) error_ = std::current_exception();
        jobs_.clear();
        lock.unlock();
        room_.notify_all();
      }
      lock.lock();
      --busy_;
      done_.notify_all();
    }
  }

  static constexpr std::size_t kMaxWaiting = 256;
  std::mutex mutex_;
  std::condition_variable wake_, done_, room_;
  std::deque<std::function<void()>> jobs_;
  std::size_t busy_ = 0;
  bool closing_ = false;
  std::exception_ptr error_;
  std::vector<std::jthread> workers_;  // last: joined before the rest goes
};

fs::path datedBackupURL(const AppPaths& paths, Timestamp now) {
  return paths.backupsURL() / ("morvelin-" + newUUIDv7(now) + ".morvelin-backup");
}

}  // namespace

// Unreplayed journals, or a journal with edits in it, mean edits not yet in the database.
void BackupPackage::refusePendingEdits(const fs::path& journal) {
  for (const fs::directory_entry& entry : fs::directory_iterator(journal)) {
    const fs::path& path = entry.path();
    if (path.filename().string().find(".unreplayed") != std::string::npos)
      throw BackupError(BK::pendingEdits);
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) throw FileError("examine", path, errno);
    if (path.extension() == ".jsonl" && info.st_size > 0) throw BackupError(BK::pendingEdits);
  }
}

void BackupPackage::create(const fs::path& destination, std::stop_token stop) const {
  if (AppPaths::isSameFolder(destination.parent_path(), library.paths.backupsURL()) &&
      LibraryBackup::isSafetyBackupName(destination.filename().string()))
    throw FileError("create (name reserved for safety backups)", destination, EINVAL);
  writeBackupFile(destination, false, std::nullopt, stop);
}

fs::path BackupPackage::createRolling(std::stop_token stop) const {
  const fs::path url = datedBackupURL(library.paths, now());
  create(url, stop);
  return url;
}

void BackupPackage::replacePlaintextBackups(const std::string& noteId, std::stop_token stop) const {
  replacePlaintextBackups(std::vector<std::string>{noteId}, stop);
}

void BackupPackage::replacePlaintextBackups(const std::vector<std::string>& noteIds,
                                            std::stop_token stop) const {
  std::vector<std::string> held;
  for (const std::string& noteId : noteIds)
    if (library.holdsNotePlaintext(noteId)) held.push_back(noteId);
  if (held.empty()) {
    library.database.write([&](Connection& c) { library.cleanBackupsFolder(c); });
    return;
  }
  const fs::path url = datedBackupURL(library.paths, now());
  writeBackupFile(url, true, std::nullopt, stop);
  library.database.write([&](Connection& c) {
    for (const std::string& noteId : held) library.removePlaintextCopies(c, noteId, url);
  });
}

void BackupPackage::replacePlaintextBackupsOfLockingNotes(std::stop_token stop) const {
  const std::vector<std::string> locking = library.database.read([](Connection& c) {
    std::vector<std::string> ids;
    auto rows = c.prepare("SELECT noteId FROM privacy_transition WHERE targetLocked=1");
    while (rows.step()) ids.push_back(rows.columnText(0));
    return ids;
  });
  if (std::any_of(locking.begin(), locking.end(),
                  [&](const std::string& id) { return library.holdsNotePlaintext(id); }))
    replacePlaintextBackups(locking, stop);
}

void BackupPackage::writeBackupFile(
    const fs::path& destination, bool lockingNote, const std::optional<fs::path>& keeping,
    std::stop_token stop, const std::set<std::string>& withheld,
    const std::function<void(std::shared_ptr<LockedWorkFolder>)>& removeStaging) const {
  if (pathExistsNoFollow(destination)) throw FileError("create", destination, EEXIST);
  // Locked while in use, so that the next backup removes the staging folders of killed ones.
  auto work = std::make_shared<LockedWorkFolder>(library.paths.backupsURL(), ".snapshot-");
  const fs::path staging = work->path();
  bool destinationWritten = false;
  bool committed = false;
  auto cleanUp = [&] {
    std::error_code ignored;
    if (destinationWritten && !committed) fs::remove(destination, ignored);
    if (removeStaging) {
      removeStaging(std::move(work));
    } else {
      removeStagingTree(staging);
      work->remove();
    }
  };
  try {
    library.database.write([&](Connection& c) {
      writePackage(c, staging, destination, lockingNote, keeping, destinationWritten, stop,
                   withheld);
    });
    committed = true;
    if (keeping) {
      library.database.write(
          [&](Connection& c) { library.recordSafetyBackup(c, destination, keeping); });
    }
  } catch (...) {
    cleanUp();
    throw;
  }
  cleanUp();
}

void BackupPackage::writePackage(Connection& c, const fs::path& staging,
                                 const fs::path& destination, bool lockingNote,
                                 const std::optional<fs::path>& /*keeping*/,
                                 bool& destinationWritten, std::stop_token stop,
                                 const std::set<std::string>& withheld) const {
  refusePendingEdits(library.paths.journalURL());
  if (c.selectOne<std::int64_t>("SELECT COUNT(*) FROM staging_batch").value_or(1) != 0)
    throw BackupError(BK::pendingFiles);
  const auto transitions =
      lockingNote ? c.selectOne<std::int64_t>(
                        "SELECT COUNT(*) FROM privacy_transition p LEFT JOIN note n ON "
                        "n.id=p.noteId WHERE p.targetLocked=0 OR n.isLocked IS NOT 1")
                  : c.selectOne<std::int64_t>("SELECT COUNT(*) FROM privacy_transition");
  if (transitions.value_or(1) != 0) throw BackupError(BK::pendingFiles);

  // Every note is read once: through the writer's page cache of 64 MiB that kept the pages of a
  // large library's notes that nothing reads again. A small one meanwhile, the pages given back
  // after.
  c.execute("PRAGMA cache_size = -" + std::to_string(kPackageCacheKiB));
  struct CacheBack {
    Connection& c;
    ~CacheBack() {
      try {
        c.execute("PRAGMA cache_size = -" + std::to_string(DatabasePool::kWriterCacheKiB));
      } catch (...) {
        // The pool's setting comes back with the next connection.
      }
      sqlite3_db_release_memory(c.handle());
    }
  } cacheBack{c};

  // The notes' identifiers and lock states only: each row is read as its bundle is written, so
  // that a large library's texts are not all held at once.
  std::vector<std::pair<std::string, bool>> notes;
  {
    auto rows = c.prepare("SELECT id,isLocked FROM note WHERE deletedAt IS NULL ORDER BY id");
    while (rows.step()) {
      std::string id = rows.columnText(0);
      if (!withheld.contains(id)) notes.emplace_back(std::move(id), rows.column<bool>(1));
    }
  }
  const SyncJSONEncoder encoder = makeSyncJSONEncoder();
  {
    BundleWriters writers(notes.size() >= 64 ? 3 : 0);
    for (const auto& [id, locked] : notes) {
      throwIfCancelled(stop);
      const std::optional<Note> note = Note::fetchOne(c, id);
      if (!note) throw BackupError(BK::invalidManifest);
      writeNoteBundle(*note, staging, c, encoder,
                      [&](std::function<void()> job) { writers.submit(std::move(job)); });
    }
    writers.finish();
  }

  BackupLibraryMetadata metadata;
  auto tags = c.prepare("SELECT * FROM tag ORDER BY pathKey");
  while (tags.step()) {
    metadata.tagPreferences.push_back({1, tags.column<std::string>("displayPath"),
                                       tags.column<std::optional<std::string>>("iconName"),
                                       tags.column<bool>("isPinned"),
                                       tags.column<std::optional<std::int64_t>>("sortIndex")});
  }
  auto settings = c.prepare("SELECT key,value FROM setting ORDER BY key");
  while (settings.step()) {
    std::string key = settings.columnText(0);
    if (SyncSettingPayload::syncedKeys().count(key))
      metadata.settings.push_back({1, std::move(key), settings.columnText(1)});
  }
  std::vector<std::string> refIds;
  auto refs = c.prepare(
      "SELECT json_array(source,externalId) AS id FROM external_ref ORDER BY source,externalId");
  while (refs.step()) refIds.push_back(refs.columnText(0));
  for (const std::string& id : refIds) {
    auto payload = SyncRemoteValue::loadLocal({SyncEntityType::externalRef, id, 1, false}, c);
    if (!payload) throw BackupError(BK::invalidManifest);
    metadata.externalRefs.push_back(
        syncPayloadFromJSON<SyncExternalRefPayload>(parseSyncJSON(payload->json)));
  }
  if (auto pause = c.selectOne<Timestamp>(
          "SELECT hiddenUntil FROM focus_hide WHERE candidateKey='pool' AND noteId IS NULL"))
    metadata.notTodayUntil = millisecondsSinceEpoch(*pause);
  if (auto envelope = c.selectOne<Bytes>("SELECT envelope FROM crypto_envelope WHERE id=1"))
    metadata.lockEnvelope = std::string(envelope->begin(), envelope->end());
  writeStagingFile(staging / "library.json", encoder.encode(toJSON(metadata)));

  BackupManifest manifest;
  manifest.createdAt = millisecondsSinceEpoch(now());
  for (const auto& [id, locked] : notes) manifest.noteIds.push_back(id);
  manifest.files = listPackageFiles(staging, stop);
  ManifestStream::write(staging / "manifest.json", manifest, stop);

  // Read back: the manifest as written, then every record, text and file name against it. The
  // files' digests are the ones just taken for the manifest.
  checkWrittenManifest(staging, manifest, stop);
  readPackage(staging, stop, manifest.files, manifest);
  const PortableZIP::Limits limits = archiveLimits(manifest);
  // The archive holds only what was staged: the records go before it is written and read back.
  manifest = {};
  ::malloc_trim(0);
  {
    // Locked while in use, so that the next backup into the same folder (one the user chose, as
    // well as "Backups") removes what a killed one left there.
    const fs::path parent = destination.has_parent_path() ? destination.parent_path() : ".";
    LockedWorkFolder work(parent, ".archive-", ".tmp");
    PortableZIP::create(staging, destination, limits, stop, work.path());
  }
  destinationWritten = true;
  // A backup that others are dropped for was checked above, before zipping, and the archive
  // was read back entry by entry against it (sizes and checksums); unpacking it again would
  // only write and remove every file once more.

  if (AppPaths::isSameFolder(destination.parent_path(), library.paths.backupsURL()) &&
      LibraryBackup::isManagedBackupName(destination.filename().string())) {
    json plaintext = json::array();
    for (const auto& [id, locked] : notes)
      if (!locked) plaintext.push_back(id);
    const Timestamp at = now();
    c.execute("INSERT INTO backup_catalog(id,filename,createdAt,plaintextNoteIds) VALUES(?,?,?,?)",
              newUUIDv7(at), destination.filename().string(), at, encoder.encode(plaintext));
  }
}

}  // namespace kivo

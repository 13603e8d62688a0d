#include <errno.h>
#include <malloc.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <compare>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "archive/portable_zip.h"
#include "archive/zip_archive.h"
#include "attachments/locked_work_folder.h"
#include "backup/backup_error.h"
#include "backuppackage/backup_leftovers.h"
#include "backuppackage/backup_package.h"
#include "backuppackage/manifest_stream.h"
#include "crypto/digest.h"
#include "db/database_pool.h"
#include "db/note_privacy.h"
#include "db/sqlite_heap_bound.h"
#include "foundation/durable_file.h"
#include "foundation/error.h"
#include "foundation/error_type_name.h"
#include "foundation/log.h"
#include "foundation/uuid_text.h"
#include "foundation/uuid_v7.h"
#include "store/note_store.h"

namespace kivo {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using BK = BackupError::Kind;
constexpr int kPackageCacheKiB = 2 * 1024;
// Tries at a backup whose snapshot went stale: a note it holds plain locked, or a file of a
// note removed, before it was published.
constexpr int kPublishAttempts = 3;

// Runs the jobs handed in on their own threads (one keeps their order) while the notes are read:
// compressing a bundle into the archive takes as long as reading it. The first failure is kept
// and given by the next submit() or by finish(); the jobs after it are dropped. At most
// kMaxWaiting jobs wait: reading runs ahead of the archive, and each job holds its bundle's
// bytes.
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

// `a1 + a2` against `b1 + b2`, without joining them.
std::strong_ordering compareJoined(std::string_view a1, std::string_view a2, std::string_view b1,
                                   std::string_view b2) {
  const std::size_t a = a1.size() + a2.size(), b = b1.size() + b2.size();
  for (std::size_t i = 0; i < std::min(a, b); ++i) {
    const auto ca = static_cast<unsigned char>(i < a1.size() ? a1[i] : a2[i - a1.size()]);
    const auto cb = static_cast<unsigned char>(i < b1.size() ? b1[i] : b2[i - b1.size()]);
    if (ca != cb) return ca <=> cb;
  }
  return a <=> b;
}

constexpr std::string_view kBundleSuffix = ".textbundle";

// The archive being written: every file entry's size and SHA-256 taken as its data goes in,
// under the limits an unpacking holds it to. Entries that belong after "manifest.json" are
// written meanwhile into an archive of their own beside it and copied over after the manifest.
class PackageArchive {
 public:
  PackageArchive(const fs::path& folder, std::stop_token stop)
      : file_(folder / std::string(BackupLeftovers::workFolderFiles[0])),
        heldFile_(folder / std::string(BackupLeftovers::workFolderFiles[1])),
        writer_(file_),
        stop_(stop) {}

  const fs::path& file() const noexcept { return file_; }
  // Room for the records of `files` files at once: grown by doubling, a large library's list of
  // them (three files a note) was held up to three times over while it moved.
  void reserve(std::size_t files) { files_.reserve(files); }
  // Adds the entries.
  void add(const std::vector<BackupPackage::PackageEntry>& entries) { put(entries, writer_); }
  // Takes entries that go in after the manifest.
  void hold(const std::vector<BackupPackage::PackageEntry>& entries) {
    if (!held_) held_.emplace(heldFile_);
    put(entries, *held_);
  }
  // The manifest of every file taken so far, then the held entries; finishes the archive.
  void finish(BackupManifest& manifest) {
    manifest.files = std::move(files_);
    // Each path is listed once: in place, with no order of equals to keep and no copy of the list.
    std::sort(manifest.files.begin(), manifest.files.end(),
              [](const BackupFile& a, const BackupFile& b) { return a.path < b.path; });
    // The most its records take: a file's with its path escaped at worst, a note's id.
    std::uint64_t bound = 256;
    for (const BackupFile& f : manifest.files) bound += 128 + 6 * f.path.size();
    for (const std::string& id : manifest.noteIds) bound += 3 + id.size();
    writer_.beginFile("manifest.json", bound);
    ManifestStream::write([&](std::string_view bytes) { writer_.addData(bytes); }, manifest, stop_);
    writer_.endFile();
    if (held_) {
      held_->finish();
      held_.reset();
      const ZipReader held(heldFile_);
      held.forEachEntry([&](const ZipEntry& entry) {
        throwIfCancelled(stop_);
        writer_.addCopy(held, entry);
      });
      fs::remove(heldFile_);
    }
    writer_.finish();
  }

 private:
  void count(std::uint64_t size) {
    if (size > 0 && size > kLimits.fileBytes) throw PortableZIP::Failure(ZipKind::limitExceeded);
    if (total_ + size > kLimits.totalBytes) throw PortableZIP::Failure(ZipKind::limitExceeded);
    total_ += size;
  }

  void put(const std::vector<BackupPackage::PackageEntry>& entries, ZipWriter& into) {
    for (const BackupPackage::PackageEntry& entry : entries) {
      throwIfCancelled(stop_);
      PortableZIP::checkPath(entry.path);
      if (entry.path.ends_with('/')) {
        into.addFolder(entry.path);
      } else if (!entry.source) {
        count(entry.bytes.size());
        Sha256 digest;
        digest.update(entry.bytes);
        into.addFile(entry.path, entry.bytes);
        files_.push_back({entry.path, static_cast<std::int64_t>(entry.bytes.size()),
                          Sha256Digest::fromBytes(digest.digest())});
      } else {
        addAttachment(entry, into);
      }
    }
  }

  void addAttachment(const BackupPackage::PackageEntry& entry, ZipWriter& into) {
    const fs::path& source = *entry.source;
    UniqueFd fd(openRegularFile(source, false));
    if (fd.get() < 0) throw FileError("open", source, ENOENT);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) throw FileError("examine", source, errno);
    const auto stated = static_cast<std::uint64_t>(info.st_size);
    count(stated);
    Sha256 digest;
    std::uint64_t size = 0;
    into.addFile(entry.path, fd.get(), source, stop_, [&](std::string_view piece) {
      digest.update(piece);
      size += piece.size();
    });
    // A file that grew while read is counted as it went in.
    if (size > stated) count(size - stated);
    files_.push_back(
        {entry.path, static_cast<std::int64_t>(size), Sha256Digest::fromBytes(digest.digest())});
  }

  // The sizes an unpacking allows; the entry count comes from the manifest, which lists them all.
  static constexpr PortableZIP::Limits kLimits = PortableZIP::Limits::backups(0);
  using ZipKind = PortableZIP::Failure::Kind;
  fs::path file_;
  fs::path heldFile_;
  ZipWriter writer_;
  std::optional<ZipWriter> held_;
  std::stop_token stop_;
  std::uint64_t total_ = 0;
  std::vector<BackupFile> files_;
};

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

std::vector<BackupPackage::UnfinishedTransition> BackupPackage::finishEachPendingTransition(
    std::stop_token stop) const {
  // Its reads and writes may queue behind others': a stop leaves every transition pending.
  throwIfCancelled(stop);
  const NotePrivacy privacy(NoteStore(library.database, nullptr, library.paths));
  const auto pending = [&](const char* sql) {
    return library.database.read([&](Connection& c) {
      std::vector<std::string> ids;
      auto rows = c.prepare(sql);
      while (rows.step()) ids.push_back(rows.columnText(0));
      return ids;
    });
  };
  const auto finish = [&](const std::string& id) -> std::exception_ptr {
    throwIfCancelled(stop);
    try {
      privacy.finishTransition(id);
      return nullptr;
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception&) {
      return std::current_exception();
    }
  };
  // The backup that replaces those holding a locking note's text is refused while an unlock is
  // unfinished: the unlocks go first, and one that cannot finish yet is tried once more below.
  for (const std::string& id : pending("SELECT noteId FROM privacy_transition WHERE targetLocked=0"))
    finish(id);
  std::exception_ptr backupError;
  try {
    replacePlaintextBackupsOfLockingNotes(stop);
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& error) {
    // Edits or files still pending keep the backup from being written: the locks it would free
    // stay pending, and the other transitions finish all the same.
    Log::of("library").notice("plain-text backups of locked notes not replaced yet: " +
                              errorTypeName(error) + ": " + error.what());
    backupError = std::current_exception();
  }
  std::vector<UnfinishedTransition> unfinished;
  auto rows = library.database.read([](Connection& c) {
    std::vector<std::pair<std::string, bool>> rows;
    auto s = c.prepare("SELECT noteId,targetLocked FROM privacy_transition");
    while (s.step()) rows.emplace_back(s.columnText(0), s.column<bool>("targetLocked"));
    return rows;
  });
  for (const auto& [id, targetLocked] : rows) {
    std::exception_ptr error = finish(id);
    if (!error) continue;
    std::exception_ptr cause = error;
    if (backupError && targetLocked && library.holdsNotePlaintext(id)) cause = backupError;
    try {
      std::rethrow_exception(cause);
    } catch (const std::exception& reason) {
      Log::of("library").notice("the " + std::string(targetLocked ? "lock" : "unlock") +
                                " of note " + id + " waits: " + errorTypeName(reason) + ": " +
                                reason.what());
    }
    unfinished.push_back({id, targetLocked, std::move(error), std::move(cause)});
  }
  return unfinished;
}

void BackupPackage::finishPendingTransitions(std::stop_token stop) const {
  const std::vector<UnfinishedTransition> unfinished = finishEachPendingTransition(stop);
  if (!unfinished.empty()) std::rethrow_exception(unfinished.front().error);
}

void BackupPackage::writeBackupFile(const fs::path& destination, bool lockingNote,
                                    const std::optional<fs::path>& keeping, std::stop_token stop,
                                    const std::set<std::string>& withheld,
                                    std::mutex* readBackTurn) const {
  if (pathExistsNoFollow(destination)) throw FileError("create", destination, EEXIST);
  // Writing and reading back a backup moves every page of the library through a reader once:
  // unbounded, its cache would fill and stay full for as long as the application runs.
  const SqliteHeapBound bound(SqliteHeapBound::kBulkWorkBytes);
  // Staging folders of backups killed before their package went straight into the archive.
  fs::create_directories(library.paths.backupsURL());
  LockedWorkFolder::removeAbandoned(library.paths.backupsURL(), ".snapshot-");
  // A folder outside the library is recorded before anything is written there, so that the
  // next launch finds what a killed backup left in it; what killed ones left goes now.
  const fs::path parent = destination.has_parent_path() ? destination.parent_path() : ".";
  if (!AppPaths::isSameFolder(parent, library.paths.backupsURL()))
    BackupLeftovers::recordFolder(library.paths, parent);
  BackupLeftovers::removeAbandoned(parent);
  bool destinationWritten = false;
  bool committed = false;
  try {
    for (int attempt = 1;; ++attempt) {
      // Locked while in use, so that the next backup into the same folder (one the user chose,
      // as well as "Backups") removes what a killed one left there; swept above already.
      LockedWorkFolder work(parent, ".archive-", ".tmp", LockedWorkFolder::Sweep::byCaller);
      std::optional<WrittenPackage> written;
      try {
        written = library.database.read([&](Connection& c) {
          return writePackage(c, work.path(), lockingNote, stop, withheld);
        });
      } catch (const FileError& error) {
        // A note's file removed by a change after the snapshot: the next snapshot has the change.
        if (error.code() != ENOENT || attempt == kPublishAttempts) throw;
        continue;
      }
      // Read back whole before it is moved into place: every entry, the manifest, and every
      // record, text and file name as a restore reads them. From the archive alone, after the
      // library's snapshot is let go: held through a read-back as long as the writing, it kept
      // the library's write-ahead log from being reset while a first sync wrote beside it.
      if (readingBack) readingBack();
      {
        std::unique_lock<std::mutex> turn;
        if (readBackTurn) turn = std::unique_lock(*readBackTurn);
        checkWrittenArchive(written->archive, written->manifest, stop);
        written->manifest = {};
        ::malloc_trim(0);
      }
      if (publishPackage(*written, destination, destinationWritten)) break;
      // Written again from a snapshot where the note is locked; a note locked at every try keeps
      // the backup from finishing, as pending work does.
      if (attempt == kPublishAttempts) throw BackupError(BK::pendingFiles);
    }
    committed = true;
    if (keeping) {
      library.database.write(
          [&](Connection& c) { library.recordSafetyBackup(c, destination, keeping); });
    }
  } catch (...) {
    std::error_code ignored;
    if (destinationWritten && !committed) fs::remove(destination, ignored);
    throw;
  }
}

bool BackupPackage::publishPackage(const WrittenPackage& package, const fs::path& destination,
                                   bool& destinationWritten) const {
  const bool catalogued =
      AppPaths::isSameFolder(destination.parent_path(), library.paths.backupsURL()) &&
      LibraryBackup::isManagedBackupName(destination.filename().string());
  return library.database.write([&](Connection& c) {
    if (catalogued) {
      // A lock that finished meanwhile found no catalogued copy of its note's plain text to
      // replace: this one must not become it.
      auto locked = c.prepare("SELECT id FROM note WHERE isLocked=1");
      while (locked.step()) {
        if (std::binary_search(package.plaintextNoteIds.begin(), package.plaintextNoteIds.end(),
                               locked.columnText(0)))
          return false;
      }
    }
    if (!renameExclusive(package.archive, destination))
      throw FileError("create", destination, EEXIST);
    destinationWritten = true;
    fsyncDirectory(destination.has_parent_path() ? destination.parent_path() : ".");
    if (catalogued) {
      json plaintext = json::array();
      for (const std::string& id : package.plaintextNoteIds) plaintext.push_back(id);
      const Timestamp at = now();
      c.execute(
          "INSERT INTO backup_catalog(id,filename,createdAt,plaintextNoteIds) VALUES(?,?,?,?)",
          newUUIDv7(at), destination.filename().string(), at,
          makeSyncJSONEncoder().encode(plaintext));
    }
    return true;
  });
}

BackupPackage::WrittenPackage BackupPackage::writePackage(
    Connection& c, const fs::path& folder, bool lockingNote, std::stop_token stop,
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

  // Every note is read once: through the connection's page cache, that would keep the pages of
  // a large library's notes that nothing reads again. A small one meanwhile, the pages given
  // back after.
  struct CacheBack {
    Connection& c;
    std::int64_t size = c.selectOne<std::int64_t>("PRAGMA cache_size").value_or(-2000);
    ~CacheBack() {
      try {
        c.execute("PRAGMA cache_size = " + std::to_string(size));
      } catch (...) {
        // The pool's setting comes back with the next connection.
      }
      sqlite3_db_release_memory(c.handle());
    }
  } cacheBack{c};
  c.execute("PRAGMA cache_size = -" + std::to_string(kPackageCacheKiB));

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

  // The library's metadata first: its file goes in among the bundles, at its name's place.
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
  std::vector<PackageEntry> libraryEntry{
      {"library.json", encoder.encode(toJSON(metadata)), std::nullopt}};

  // The archive holds the package's items depth first, those of a folder by name: the bundles
  // by their folders' names, "library.json" and "manifest.json" among them.
  std::vector<std::uint32_t> order(notes.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return compareJoined(notes[a].first, kBundleSuffix, notes[b].first, kBundleSuffix) < 0;
  });
  const auto namedAfter = [&](const std::string& id, std::string_view name) {
    return compareJoined(id, kBundleSuffix, name, {}) > 0;
  };

  PackageArchive archive(folder, stop);
  // A bundle's info, record and text, each picture's file, and the library's file.
  archive.reserve(3 * notes.size() + 1 +
                  static_cast<std::size_t>(
                      c.selectOne<std::int64_t>("SELECT COUNT(*) FROM attachment").value_or(0)));
  {
    BundleWriters writers(notes.size() >= 64 ? 1 : 0);
    bool libraryAdded = false;
    for (const std::uint32_t i : order) {
      throwIfCancelled(stop);
      const std::string& id = notes[i].first;
      if (!libraryAdded && namedAfter(id, "library.json")) {
        writers.submit([&] { archive.add(libraryEntry); });
        libraryAdded = true;
      }
      const std::optional<Note> note = Note::fetchOne(c, id);
      if (!note) throw BackupError(BK::invalidManifest);
      std::vector<PackageEntry> entries;
      writeNoteBundle(*note, c, encoder, entries);
      writers.submit(
          [&archive, held = namedAfter(id, "manifest.json"), entries = std::move(entries)] {
            held ? archive.hold(entries) : archive.add(entries);
          });
    }
    if (!libraryAdded) writers.submit([&] { archive.add(libraryEntry); });
    writers.finish();
  }

  WrittenPackage written{archive.file(), {}, {}};
  written.manifest.createdAt = millisecondsSinceEpoch(now());
  for (const auto& [id, locked] : notes) {
    written.manifest.noteIds.push_back(id);
    if (!locked) written.plaintextNoteIds.push_back(id);
  }
  archive.finish(written.manifest);
  return written;
}

}  // namespace kivo

#include "backup/library_backup.h"

#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <unordered_set>
#include <utility>

#include "backup/backup_error.h"
#include "backup/copy_pacing.h"
#include "crypto/note_privacy_error.h"
#include "db/database_error.h"
#include "foundation/durable_file.h"
#include "foundation/folder_handle.h"
#include "foundation/uuid_text.h"
#include "foundation/uuid_v7.h"

namespace kivo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSnapshotSuffix = ".sqlite";
constexpr std::string_view kPackageSuffix = ".morvelin-backup";
constexpr std::string_view kSafetyPrefix = "morvelin-safety-";
constexpr std::string_view kManagedPrefix = "morvelin-";
constexpr std::chrono::seconds kSnapshotInterval{86'400};
constexpr int kPagesPerStep = 256;
constexpr int kPagesPerPiece = 64;

bool hasUUIDBetween(std::string_view name, std::string_view prefix, std::string_view suffix) {
  return name.size() > prefix.size() + suffix.size() && name.starts_with(prefix) &&
         name.ends_with(suffix) &&
         isUUIDText(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
}

// The file and its companions, unlinked in the folder held open: a link in the folder's place
// is refused when it is opened and never followed after.
void removeDatabaseFileIn(const FolderHandle& folder, const std::string& name) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) folder.removeFile(name + suffix);
}

// Runs `rc` through SQLite's message for the copy at `path`.
void checkCopy(sqlite3* db, int rc, std::string_view what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
    throw DatabaseError(rc, std::string(what) + ": " + sqlite3_errmsg(db));
}

struct SqliteHandle {
  sqlite3* db = nullptr;
  SqliteHandle() = default;
  SqliteHandle(const SqliteHandle&) = delete;
  // Closes the copy held before.
  SqliteHandle& operator=(SqliteHandle&& other) noexcept {
    if (db) sqlite3_close_v2(db);
    db = std::exchange(other.db, nullptr);
    return *this;
  }
  ~SqliteHandle() {
    if (db) sqlite3_close_v2(db);
  }
};

// Copies the database behind `source` into the empty file at `target`, held open in `copy`.
// `opened` is the path SQLite opens the copy by; `target` the copy's own path, for `onStep`.
void copyDatabase(SqliteHandle& copy, sqlite3* source, const fs::path& opened,
                  const fs::path& target, std::stop_token stop,
                  const std::function<void(const fs::path&)>& onStep) {
  checkCopy(copy.db, sqlite3_open_v2(opened.c_str(), &copy.db, SQLITE_OPEN_READWRITE, nullptr),
            "open snapshot");
  sqlite3_backup* backup = sqlite3_backup_init(copy.db, "main", source, "main");
  if (!backup) checkCopy(copy.db, sqlite3_errcode(copy.db), "start snapshot");
  // Each piece's pages are made durable before the next. A journal line's sync flushes the
  // disk's cache, and any of the copy's writes still in it go first: left to pile up (even
  // written out, which leaves them in that cache), a typed key's sync waited for megabytes of
  // them. Without the descriptor the copy only loses that.
  const UniqueFd written(::open(opened.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  // While the person types each step waits, the disk being theirs.
  CopyPacing pacing;
  const auto copying = [](int rc) {
    return rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED;
  };
  int rc = SQLITE_OK;
  while (copying(rc)) {
    pacing.beforeStep(stop);
    for (int piece = 0; piece < kPagesPerStep / kPagesPerPiece && copying(rc); ++piece) {
      rc = sqlite3_backup_step(backup, kPagesPerPiece);
      // A failed write-back must fail the copy: the error is reported once, and the final
      // sync would no longer see it.
      if (written.get() >= 0 && ::fdatasync(written.get()) != 0) {
        const int error = errno;
        sqlite3_backup_finish(backup);
        throw FileError("fsync", target, error);
      }
    }
    if (onStep) onStep(target);
    if (stop.stop_requested()) {
      sqlite3_backup_finish(backup);
      throw Cancelled();
    }
  }
  const int finished = sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) checkCopy(copy.db, rc, "copy snapshot");
  checkCopy(copy.db, finished, "copy snapshot");
}

// Checks the copy, reads the notes whose text it holds, makes it one self-contained file and
// closes it. Outside the library's read: held through a check as long as the copy, it kept the
// library's write-ahead log from being reset, and it grew by every write made meanwhile (a first
// sync's), making each read of the library slower.
std::vector<std::string> finishCopy(SqliteHandle& copy, std::stop_token stop) {
  CopyPacing pacing;
  // Checking a large copy takes as long as making it: it waits while the person types, as the
  // copy's steps do, and a stop (the application quitting) ends it rather than keeping the quit
  // waiting for it.
  struct Checking {
    const std::stop_token* stop;
    CopyPacing* pacing;
  } checking{&stop, &pacing};
  sqlite3_progress_handler(
      copy.db, 1000,
      [](void* context) {
        const auto& checking = *static_cast<Checking*>(context);
        checking.pacing->whileWorking(*checking.stop);
        return checking.stop->stop_requested() ? 1 : 0;
      },
      &checking);

  sqlite3_stmt* check = nullptr;
  checkCopy(copy.db, sqlite3_prepare_v2(copy.db, "PRAGMA integrity_check", -1, &check, nullptr),
            "check snapshot");
  const bool ok =
      sqlite3_step(check) == SQLITE_ROW && sqlite3_column_type(check, 0) == SQLITE_TEXT &&
      std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(check, 0))) == "ok";
  sqlite3_finalize(check);
  sqlite3_progress_handler(copy.db, 0, nullptr, nullptr);
  throwIfCancelled(stop);
  if (!ok) throw BackupError(BackupError::Kind::invalidManifest);
  std::vector<std::string> plaintextIds;
  sqlite3_stmt* unlocked = nullptr;
  checkCopy(
      copy.db,
      sqlite3_prepare_v2(copy.db, "SELECT id FROM note WHERE isLocked=0", -1, &unlocked, nullptr),
      "read snapshot");
  int stepped = SQLITE_ROW;
  while ((stepped = sqlite3_step(unlocked)) == SQLITE_ROW)
    plaintextIds.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(unlocked, 0)));
  sqlite3_finalize(unlocked);
  checkCopy(copy.db, stepped, "read snapshot");
  checkCopy(copy.db, sqlite3_exec(copy.db, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr),
            "finish snapshot");
  const int closed = sqlite3_close(copy.db);
  copy.db = nullptr;
  checkCopy(nullptr, closed, "close snapshot");
  return plaintextIds;
}

}  // namespace

bool LibraryBackup::isSafetyBackupName(std::string_view name) noexcept {
  return hasUUIDBetween(name, kSafetyPrefix, kPackageSuffix);
}

bool LibraryBackup::isManagedBackupName(std::string_view name) noexcept {
  return isSafetyBackupName(name) || hasUUIDBetween(name, kManagedPrefix, kPackageSuffix) ||
         hasUUIDBetween(name, kManagedPrefix, kSnapshotSuffix);
}

void LibraryBackup::removeDatabaseFile(const fs::path& file) {
  if (const auto folder = FolderHandle::openIfExists(file.parent_path()))
    removeDatabaseFileIn(*folder, file.filename().string());
}

bool LibraryBackup::backupsHoldPlaintext(Connection& c, const std::string& noteId) {
  return c.selectOne<std::int64_t>(
              "SELECT EXISTS(SELECT 1 FROM backup_catalog WHERE EXISTS(SELECT 1 FROM "
              "json_each(plaintextNoteIds) WHERE value=?))",
              noteId)
             .value_or(0) == 1;
}

bool LibraryBackup::holdsNotePlaintext(const std::string& noteId) const {
  return database.read([&](Connection& c) { return backupsHoldPlaintext(c, noteId); });
}

void LibraryBackup::purgeNotePlaintext(const std::string& noteId) const {
  if (holdsNotePlaintext(noteId)) throw NotePrivacyError::cleanupPending();
}

std::optional<fs::path> LibraryBackup::createDailyDatabaseSnapshot(
    Timestamp now, std::stop_token stop, const std::function<void(const fs::path&)>& onStep) const {
  const auto due = [&](Connection& c) {
    const auto newest = c.selectOne<Timestamp>(
        "SELECT MAX(createdAt) FROM backup_catalog WHERE filename LIKE '%.sqlite'");
    return !newest || now - *newest >= kSnapshotInterval;
  };
  const auto lockPending = [](Connection& c) {
    return c.selectOne<std::int64_t>("SELECT COUNT(*) FROM privacy_transition").value_or(1) != 0;
  };
  const fs::path folder = paths.backupsURL();
  std::optional<FolderHandle> backups;
  std::string name;
  std::vector<std::string> plaintextIds;
  SqliteHandle copy;
  // A copy that failed goes, closed first, with its companions.
  const auto dropCopy = [&]() noexcept {
    copy = {};
    try {
      removeDatabaseFileIn(*backups, name);
    } catch (...) {
    }
  };
  // The copy is read from one snapshot of a reader: copying a large library takes many seconds,
  // and held on the writer it kept every write of the application waiting for as long.
  const bool made = database.read([&](Connection& c) {
    if (!due(c)) return false;
    if (lockPending(c)) throw BackupError(BackupError::Kind::pendingFiles);

    // The copy is made, protected, synced and removed through the Backups folder held open,
    // reached from the library without following a link: SQLite opens it through that
    // descriptor too, so a link swapped in for the folder is never written through.
    const FolderHandle library = FolderHandle::open(paths.root);
    library.makeFolder(folder.filename().string());
    backups.emplace(library.child(folder.filename().string()));
    name = std::string(kManagedPrefix) + newUUIDv7(now) + ".sqlite";
    const fs::path file = folder / name;
    // Owner-only from the first byte: SQLite gives the copy's journal the same mode.
    {
      auto created = backups->createExclusive(name, O_WRONLY, 0600);
      if (!created) throw FileError("create", file, EEXIST);
      if (::fchmod(created->get(), 0600) != 0) throw FileError("protect", file, errno);
    }
    try {
      copyDatabase(copy, c.handle(), backups->pathThroughDescriptor(name), folder / name, stop,
                   onStep);
    } catch (...) {
      dropCopy();
      throw;
    }
    return true;
  });
  if (!made) return std::nullopt;

  const fs::path file = folder / name;
  try {
    // The notes whose text the copy holds, from the copy itself.
    plaintextIds = finishCopy(copy, stop);
    UniqueFd synced(backups->openRegularFile(name, /*writable=*/true));
    if (synced.get() < 0) throw FileError("open", file, errno);
    if (::fchmod(synced.get(), 0600) != 0) throw FileError("protect", file, errno);
    if (::fsync(synced.get()) != 0) throw FileError("fsync", file, errno);
    if (synced.close() != 0) throw FileError("close", file, errno);
    backups->sync();
  } catch (...) {
    dropCopy();
    throw;
  }
  return database.pool()->writeWithoutTransaction([&](Connection& c) -> std::optional<fs::path> {
    // Writes went on during the copy. A lock begun or finished since would not have found the
    // copy in the catalogue to replace it: such a copy is dropped rather than catalogued with
    // the text of a note now locked. Another copy catalogued meanwhile makes this one needless.
    bool refused = lockPending(c);
    bool needless = false;
    try {
      if (!refused) {
        const std::unordered_set<std::string> held(plaintextIds.begin(), plaintextIds.end());
        auto locked = c.prepare("SELECT id FROM note WHERE isLocked=1");
        while (!refused && locked.step()) refused = held.contains(locked.columnText(0));
      }
      needless = !refused && !due(c);
      if (!refused && !needless) {
        nlohmann::json ids = nlohmann::json::array();
        for (const std::string& id : plaintextIds) ids.push_back(id);
        c.execute(
            "INSERT INTO backup_catalog(id,filename,createdAt,plaintextNoteIds) VALUES(?,?,?,?)",
            newUUIDv7(std::chrono::system_clock::now()), name, now, ids.dump());
      }
    } catch (...) {
      try {
        removeDatabaseFileIn(*backups, name);
      } catch (...) {
      }
      throw;
    }
    if (refused || needless) {
      removeDatabaseFileIn(*backups, name);
      if (refused) throw BackupError(BackupError::Kind::pendingFiles);
      return std::nullopt;
    }

    auto old = c.prepare(
        "SELECT id,filename FROM backup_catalog WHERE filename LIKE '%.sqlite' "
        "ORDER BY createdAt DESC LIMIT -1 OFFSET 7");
    std::vector<std::pair<std::string, std::string>> rows;
    while (old.step()) rows.emplace_back(old.columnText(0), old.columnText(1));
    for (const auto& [id, filename] : rows) {
      if (!isManagedBackupName(filename)) throw BackupError(BackupError::Kind::invalidManifest);
      removeDatabaseFileIn(*backups, filename);
      c.execute("DELETE FROM backup_catalog WHERE id=?", id);
    }
    return file;
  });
}

std::vector<LocalLibraryBackup> LibraryBackup::localBackups() const {
  return database.read([&](Connection& c) {
    std::vector<LocalLibraryBackup> out;
    auto rows =
        c.prepare("SELECT id,filename,createdAt FROM backup_catalog ORDER BY createdAt DESC");
    while (rows.step()) {
      const std::string filename = rows.columnText(1);
      if (!isManagedBackupName(filename)) throw BackupError(BackupError::Kind::invalidManifest);
      const fs::path url = paths.backupsURL() / filename;
      if (filename.ends_with(kPackageSuffix) && pathExistsNoFollow(url))
        out.push_back({rows.columnText(0), rows.columnTimestamp(2), url});
    }
    return out;
  });
}

void LibraryBackup::recordSafetyBackup(Connection& c, const fs::path& backup,
                                       const std::optional<fs::path>& keeping) const {
  const bool catalogued =
      c.selectOne<std::int64_t>("SELECT EXISTS(SELECT 1 FROM backup_catalog WHERE filename=?)",
                                backup.filename().string())
          .value_or(0) == 1;
  if (!catalogued || !pathExistsNoFollow(backup))
    throw BackupError(BackupError::Kind::pendingFiles);
  std::vector<std::pair<std::string, std::string>> safety;
  auto rows =
      c.prepare("SELECT id,filename FROM backup_catalog ORDER BY createdAt DESC,rowid DESC");
  while (rows.step()) {
    if (isSafetyBackupName(rows.columnTextView(1)))
      safety.emplace_back(rows.columnText(0), rows.columnText(1));
  }
  auto canonical = [](const fs::path& path) { return standardizedPath(resolvingSymlinks(path)); };
  for (std::size_t i = safetyBackupsKept; i < safety.size(); ++i) {
    const fs::path url = paths.backupsURL() / safety[i].second;
    if (keeping && canonical(url) == canonical(*keeping)) continue;
    removeDatabaseFile(url);
    c.execute("DELETE FROM backup_catalog WHERE id=?", safety[i].first);
  }
}

void LibraryBackup::removePlaintextCopies(Connection& c, const std::string& noteId,
                                          const fs::path& freshBackup) const {
  if (!c.selectOne<bool>("SELECT isLocked FROM note WHERE id=?", noteId).value_or(false))
    throw BackupError(BackupError::Kind::pendingFiles);
  const bool freshIsSealed =
      c.selectOne<std::int64_t>(
           "SELECT EXISTS(SELECT 1 FROM backup_catalog WHERE filename=? AND NOT EXISTS(SELECT 1 "
           "FROM json_each(plaintextNoteIds) WHERE value=?))",
           freshBackup.filename().string(), noteId)
          .value_or(0) == 1;
  if (!freshIsSealed) throw BackupError(BackupError::Kind::pendingFiles);
  cleanBackupsFolder(c);
  std::vector<std::pair<std::string, std::string>> holding;
  auto rows = c.prepare(
      "SELECT id,filename FROM backup_catalog WHERE EXISTS(SELECT 1 FROM "
      "json_each(plaintextNoteIds) WHERE value=?)");
  rows.bindAll(noteId);
  while (rows.step()) holding.emplace_back(rows.columnText(0), rows.columnText(1));
  for (const auto& [id, filename] : holding) {
    if (!isManagedBackupName(filename)) throw BackupError(BackupError::Kind::invalidManifest);
    removeDatabaseFile(paths.backupsURL() / filename);
    c.execute("DELETE FROM backup_catalog WHERE id=?", id);
  }
}

void LibraryBackup::cleanBackupsFolder(Connection& c) const {
  std::set<std::string, std::less<>> catalogued;
  auto rows = c.prepare("SELECT filename FROM backup_catalog");
  while (rows.step()) catalogued.insert(rows.columnText(0));
  const std::optional<FolderHandle> folder = FolderHandle::openIfExists(paths.backupsURL());
  if (!folder) return;
  for (const std::string& name : folder->names()) {
    const std::string_view view = name;
    if (view.starts_with(".snapshot-") && isUUIDText(view.substr(10))) {
      folder->removeTree(name);
      continue;
    }
    if (hasUUIDBetween(view, ".archive-", ".tmp")) {
      // A work folder is left to the next backup here, which knows by its lock whether it is
      // still being written.
      try {
        folder->removeFile(name);
      } catch (const FileError& error) {
        if (error.code() != EISDIR) throw;
      }
      continue;
    }
    std::string_view base = view;
    for (std::string_view suffix : {"-wal", "-shm", "-journal"}) {
      if (base.ends_with(suffix)) {
        base.remove_suffix(suffix.size());
        break;
      }
    }
    if (isManagedBackupName(base) && catalogued.count(base) == 0)
      removeDatabaseFileIn(*folder, std::string(base));
  }
}

void LibraryBackup::recoverAbandonedCopies() const {
  database.write([&](Connection& c) { cleanBackupsFolder(c); });
}

}  // namespace kivo

#include "recoverylibrary/recovery_libraries.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "attachments/locked_work_folder.h"
#include "backuppackage/backup_package.h"
#include "crypto/digest.h"
#include "db/connection.h"
#include "db/migrator.h"
#include "foundation/durable_file.h"
#include "foundation/durable_remove.h"
#include "foundation/log.h"
#include "foundation/uuid_text.h"
#include "importing/file_importer.h"
#include "store/watch_command.h"

namespace kivo {
namespace fs = std::filesystem;

namespace {

using Kind = RecoveryLibraryError::Kind;
constexpr std::uint64_t kMaxFingerprintedJSONBytes = 16'777'216;

[[noreturn]] void fail(Kind kind) { throw RecoveryLibraryError(kind); }

const Log& libraryLog() { return Log::of("library"); }

// The selection file before a select wrote it: its bytes, or none when there was no regular file.
std::optional<std::string> regularFileBytes(const fs::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return readFileIfExists(file);
}

// Note records and the library metadata may come back with their keys and a note's attachments
// in another order; nothing else of them may change.
std::string canonicalDigest(const fs::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) throw FileError("read attributes of", file, errno);
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxFingerprintedJSONBytes)
    fail(Kind::verificationFailed);
  auto bytes = readFileIfExists(file, kMaxFingerprintedJSONBytes);
  if (!bytes) throw FileError("open", file, ENOENT);
  nlohmann::json value = nlohmann::json::parse(*bytes);
  if (!value.is_object()) fail(Kind::verificationFailed);
  auto attachments = value.find("attachments");
  if (attachments != value.end() && attachments->is_array() &&
      std::all_of(attachments->begin(), attachments->end(),
                  [](const nlohmann::json& element) { return element.is_object(); })) {
    auto idOf = [](const nlohmann::json& element) {
      auto id = element.find("id");
      return id != element.end() && id->is_string() ? id->get<std::string>() : std::string();
    };
    std::stable_sort(
        attachments->begin(), attachments->end(),
        [&](const nlohmann::json& a, const nlohmann::json& b) { return idOf(a) < idOf(b); });
  }
  // nlohmann::json keeps the keys of every object sorted.
  return sha256Hex(value.dump());
}

}  // namespace

void RecoveryLibraries::checkLibrary(const AppPaths& library) {
  const fs::path file = library.databaseURL();
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) throw FileError("read attributes of", file, errno);
  if (!S_ISREG(st.st_mode) || st.st_size < 1) fail(Kind::invalidSelection);
  {
    Connection connection(file.string(), Connection::OpenMode::readOnly);
    if (!connection.tableExists(Migrator::kBookkeepingTable) ||
        connection.selectOne<std::int64_t>("SELECT COUNT(*) FROM kivo_migration").value_or(0) < 1)
      fail(Kind::invalidSelection);
    if (connection.selectOne<std::string>("PRAGMA quick_check") != "ok")
      fail(Kind::invalidSelection);
    (void)connection.selectOne<std::int64_t>("SELECT COUNT(*) FROM note");
  }
  AppDatabase database(file);
  database.write([](Connection& c) { WatchCommands::resetWatchEpoch(c); });
}

void RecoveryLibraries::select(const PreparedRecoveryLibrary& prepared) {
  SyncRecoveryLibrary::checkSibling(prepared.paths.root, prepared.base.root, true);
  const auto marker = SyncRecoveryLibrary::readMarker(prepared.paths.root);
  if (!marker || marker->id != prepared.id ||
      marker->origin != SyncRecoveryLibrary::folderName(prepared.base.root))
    fail(Kind::invalidSelection);
  checkLibrary(prepared.paths);
  const fs::path file = prepared.base.root / AppPaths::activeRecoverySelectionName;
  const std::optional<std::string> previous = regularFileBytes(file);
  SyncRecoveryLibrary::writeSelection(file, {SyncRecoveryLibrary::folderName(prepared.paths.root)});
  try {
    if (!AppPaths::isSameFolder(SyncRecoveryLibrary::activeLibrary(prepared.base).root,
                                prepared.paths.root))
      fail(Kind::verificationFailed);
  } catch (...) {
    // Left in place, the selection would send every later launch to a library the user was
    // told was not selected.
    try {
      if (previous)
        writeFileDurably(file, *previous, 0600);
      else
        removeFileDurably(file);
    } catch (const std::exception& error) {
      libraryLog().error(std::string("a refused recovery selection was not undone: ") +
                         error.what());
    }
    throw;
  }
}

void RecoveryLibraries::returnToOrigin(const AppPaths& library) {
  const AppPaths origin = SyncRecoveryLibrary::originLibrary(library);
  const fs::path file = origin.root / AppPaths::activeRecoverySelectionName;
  if (!pathExistsNoFollow(file)) return;
  checkLibrary(origin);
  removeFileDurably(file);
}

RecoveryLibraries::CreateOptions RecoveryLibraries::defaultCreateOptions() {
  return CreateOptions{FileImporter::defaultTemporaryDirectory(), {}};
}

PreparedRecoveryLibrary RecoveryLibraries::create(const AppPaths& library, const fs::path& backup,
                                                  const CreateOptions& options) {
  const AppPaths origin = SyncRecoveryLibrary::originLibrary(library);
  const std::string originName = SyncRecoveryLibrary::folderName(origin.root);
  std::string id = newUUIDText();
  std::transform(id.begin(), id.end(), id.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::string folderName = originName + std::string(SyncRecoveryLibrary::recoveryInfix) + id;
  const AppPaths copy{origin.root.parent_path() / folderName};
  SyncRecoveryLibrary::checkSibling(copy.root, origin.root, false);
  struct stat st {};
  if (::stat(copy.root.c_str(), &st) == 0) fail(Kind::invalidSelection);
  // Made exclusively, so that the clean-up below never takes a folder this run did not make.
  if (::mkdir(copy.root.c_str(), 0755) != 0) {
    if (errno == EEXIST) fail(Kind::invalidSelection);
    throw FileError("create", copy.root, errno);
  }

  try {
    copy.createDirectories();
    {
      AppDatabase database(copy.databaseURL());
      BackupPackage package(LibraryBackup{database, copy}, options.temporaryDirectory);
      // The copy is private until its selection is written: nobody is told of its changes.
      package.notifier = nullptr;
      const BackupSummary original = package.inspect(backup);
      const BackupRestoreResult restored = package.restore(backup, BackupRestoreMode::merge);
      if (restored.restored != original.noteCount || restored.keptExisting != 0)
        fail(Kind::verificationFailed);
      if (options.afterRestore) options.afterRestore(database);
      const fs::path own = package.createRolling();
      const BackupSummary copied = package.inspect(own);
      if (backupFingerprint(backup, options.temporaryDirectory) !=
              backupFingerprint(own, options.temporaryDirectory) ||
          copied.noteCount != restored.restored ||
          copied.lockedNoteCount != original.lockedNoteCount ||
          copied.attachmentCount != original.attachmentCount ||
          copied.missingAttachmentCount != original.missingAttachmentCount)
        fail(Kind::verificationFailed);
      database.read([](Connection& c) {
        if (c.selectOne<bool>("SELECT enabled FROM sync_control WHERE id=1").value_or(false))
          fail(Kind::verificationFailed);
        if (c.selectOne<bool>("SELECT EXISTS(SELECT 1 FROM sync_shadow) OR EXISTS(SELECT 1 FROM "
                              "sync_inbox) OR EXISTS(SELECT 1 FROM sync_outbox)")
                .value_or(false))
          fail(Kind::verificationFailed);
      });
    }
    SyncRecoveryLibrary::writeMarker(copy.root, {id, originName});
    SyncRecoveryLibrary::writeSelection(origin.root / AppPaths::preparedRecoverySelectionName,
                                        {folderName});
  } catch (...) {
    std::error_code ignored;
    fs::remove_all(copy.root, ignored);
    throw;
  }
  libraryLog().notice("recovery library made: " + copy.root.string());
  return PreparedRecoveryLibrary{copy, origin, id};
}

RecoveryLibraries::Fingerprint RecoveryLibraries::backupFingerprint(
    const fs::path& backup, const fs::path& temporaryDirectory) {
  // The unpacked notes are the library's plain text: a private folder, gone on every path.
  const LockedWorkFolder folder(temporaryDirectory, "recovery-verify-");
  BackupPackage::unpack(backup, folder.path());
  (void)BackupPackage::readPackage(folder.path());
  const BackupManifest manifest = BackupPackage::readManifest(folder.path());
  Fingerprint fingerprint;
  for (const BackupFile& file : manifest.files) {
    if (file.path.ends_with("/record.json") || file.path == "library.json")
      fingerprint[file.path] = canonicalDigest(folder.path() / file.path);
    else
      fingerprint[file.path] = file.sha256.hex();
  }
  return fingerprint;
}

}  // namespace kivo

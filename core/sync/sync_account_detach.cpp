#include "sync/sync_account_detach.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "db/connection.h"
#include "foundation/log.h"

namespace kivo {

namespace {

using Kind = SyncAccountDetachError::Kind;

std::string kindText(Kind kind) {
  switch (kind) {
    case Kind::backendMismatch:
      return "The library is bound to another sync backend.";
    case Kind::backupNotVerified:
      return "No verified backup of the library was found.";
    case Kind::nothingToDetach:
      return "The library is not bound to a sync backend.";
    case Kind::applying:
      return "Remote changes are being applied to the library.";
    case Kind::privacyTransitionInProgress:
      return "A note is being locked or unlocked.";
  }
  return {};
}

constexpr std::string_view kCloudKitTables[] = {
    "sync_attachment_cache", "sync_blob_state", "sync_entity_state", "ck_record",  "ck_inflight",
    "ck_send_result",        "ck_remote",       "ck_quarantine",     "ck_missing", "ck_blob_part"};
constexpr std::string_view kServiceTables[] = {
    "sync_attachment_cache", "sync_blob_state", "sync_outbox",       "sync_shadow", "sync_inbox",
    "sync_receipt",          "sync_conflict",   "sync_entity_state", "sync_device"};

constexpr std::string_view kResetCloudKitState =
    "UPDATE ck_state SET containerId=NULL, zoneName=NULL, accountId=NULL, cloudUserHash=NULL,\n"
    "  generation=generation+1, zoneState='unknown', zoneRemovedReason=NULL, fenced=0, "
    "engineState=NULL,\n"
    "  bundleRevision=0, recoveryState='none', fetchEpoch=0,\n"
    "  switchedOn=0, deletedStarters=NULL, keyBundleCache=NULL WHERE id=1";

// The paths of a quarantined row's pinned assets; a list that does not decode gives none.
void appendPinnedPaths(std::string_view text, std::vector<std::string>& out) {
  const nlohmann::json list = nlohmann::json::parse(text, nullptr, false);
  if (!list.is_array()) return;
  std::vector<std::string> paths;
  for (const nlohmann::json& asset : list) {
    if (!asset.is_object()) return;
    const auto path = asset.find("path");
    const auto field = asset.find("field");
    const auto size = asset.find("size");
    const auto sha = asset.find("sha256");
    if (path == asset.end() || !path->is_string() || field == asset.end() || !field->is_string() ||
        size == asset.end() || !size->is_number_integer() || sha == asset.end() ||
        !sha->is_string())
      return;
    paths.push_back(path->get<std::string>());
  }
  out.insert(out.end(), paths.begin(), paths.end());
}

}  // namespace

std::string_view syncBackendName(SyncBackend backend) noexcept {
  switch (backend) {
    case SyncBackend::none:
      return "none";
    case SyncBackend::cloudflare:
      return "cloudflare";
    case SyncBackend::cloudkit:
      return "cloudkit";
  }
  return "none";
}

std::optional<SyncBackend> syncBackend(std::string_view name) noexcept {
  if (name == "none") return SyncBackend::none;
  if (name == "cloudflare") return SyncBackend::cloudflare;
  if (name == "cloudkit") return SyncBackend::cloudkit;
  return std::nullopt;
}

SyncAccountDetachError::SyncAccountDetachError(Kind kind)
    : SyncAccountDetachError(kind, SyncBackend::none, SyncBackend::none) {}

SyncAccountDetachError::SyncAccountDetachError(Kind kind, SyncBackend expected, SyncBackend actual)
    : Error(kindText(kind)), kind_(kind), expected_(expected), actual_(actual) {}

SyncAccountDetachError SyncAccountDetachError::backendMismatch(SyncBackend expected,
                                                               SyncBackend actual) {
  return SyncAccountDetachError(Kind::backendMismatch, expected, actual);
}

SyncAccountDetach::Result SyncAccountDetach::detach(const AppDatabase& database,
                                                    SyncBackend backend,
                                                    std::string_view backupID) {
  if (backend == SyncBackend::none) throw SyncAccountDetachError(Kind::nothingToDetach);
  return database.write([&](Connection& db) {
    if (backupID.empty()) throw SyncAccountDetachError(Kind::backupNotVerified);
    if (!db.selectOne<bool>("SELECT EXISTS(SELECT 1 FROM backup_catalog WHERE id=?)", backupID)
             .value_or(false))
      throw SyncAccountDetachError(Kind::backupNotVerified);
    const std::optional<std::string> name =
        db.selectOne<std::string>("SELECT backend FROM sync_control WHERE id=1");
    const SyncBackend stored =
        name ? syncBackend(*name).value_or(SyncBackend::none) : SyncBackend::none;
    // A stored "none" is no backend of its own: it mismatches every request.
    if (stored != backend) throw SyncAccountDetachError::backendMismatch(backend, stored);
    if (db.selectOne<bool>("SELECT applying FROM sync_control WHERE id=1").value_or(false))
      throw SyncAccountDetachError(Kind::applying);
    if (db.selectOne<bool>("SELECT EXISTS(SELECT 1 FROM privacy_transition)").value_or(false))
      throw SyncAccountDetachError(Kind::privacyTransitionInProgress);

    Result result;
    // Both backends drop the blob cache's rows: the files they name go with them, or nothing
    // would ever remove those files again.
    std::vector<std::string> cachedBlobs;
    {
      auto rows = db.prepare("SELECT localPath FROM sync_blob_state WHERE localPath IS NOT NULL");
      while (rows.step()) cachedBlobs.push_back(rows.columnText(0));
    }
    if (backend == SyncBackend::cloudkit) {
      std::vector<std::string> sealed;
      {
        auto rows = db.prepare("SELECT pinnedAssets FROM ck_quarantine");
        while (rows.step())
          if (!rows.isNull(0))
            appendPinnedPaths(rows.columnTextView(0), result.pinnedFilesToRemove);
      }
      {
        auto rows = db.prepare("SELECT sealedPath FROM ck_remote WHERE sealedPath IS NOT NULL");
        while (rows.step()) sealed.push_back(rows.columnText(0));
      }
      for (std::string_view table : kCloudKitTables)
        db.execute("DELETE FROM " + std::string(table));
      db.execute(kResetCloudKitState);
      result.pinnedFilesToRemove.insert(result.pinnedFilesToRemove.end(), sealed.begin(),
                                        sealed.end());
    } else {
      for (std::string_view table : kServiceTables) db.execute("DELETE FROM " + std::string(table));
      db.execute("UPDATE sync_cursor SET sequence=0 WHERE id=1");
    }
    db.execute("UPDATE sync_control SET enabled=0, accountId=NULL, backend='none' WHERE id=1");
    result.cachedFilesToRemove = std::move(cachedBlobs);
    return result;
  });
}

std::vector<std::string> SyncAccountDetach::removeFiles(const Result& result,
                                                        const std::filesystem::path& pinnedFolder,
                                                        const std::filesystem::path& libraryRoot) {
  std::vector<std::string> kept;
  auto remove = [&](const std::string& stored, const std::filesystem::path& folder) {
    const std::filesystem::path relative(stored);
    // The rows store paths inside their folder: one that names another place is refused.
    bool safe = !stored.empty() && relative.is_relative();
    for (const auto& part : relative)
      if (part == ".." || part == "." || part.empty()) safe = false;
    // No component below the folder may be a symbolic link: a link could point the removal
    // anywhere.
    std::filesystem::path prefix = folder;
    bool missing = false;
    for (auto part = relative.begin(); safe && part != relative.end(); ++part) {
      prefix /= *part;
      struct stat info {};
      if (::lstat(prefix.c_str(), &info) != 0) {
        if (errno != ENOENT) safe = false;
        missing = true;
        break;
      }
      const bool last = std::next(part) == relative.end();
      if (S_ISLNK(info.st_mode) || (last && !S_ISREG(info.st_mode)) ||
          (!last && !S_ISDIR(info.st_mode)))
        safe = false;
    }
    const std::filesystem::path path = folder / relative;
    if (!safe || (!missing && ::unlink(path.c_str()) != 0 && errno != ENOENT)) {
      Log::of("sync").error("a detached sync file was not removed: " + stored);
      kept.push_back(stored);
      return false;
    }
    return true;
  };
  for (const std::string& stored : result.pinnedFilesToRemove) {
    // A pinned record's folder that the removal left empty goes with it.
    if (remove(stored, pinnedFolder) && std::filesystem::path(stored).has_parent_path())
      ::rmdir((pinnedFolder / std::filesystem::path(stored).parent_path()).c_str());
  }
  for (const std::string& stored : result.cachedFilesToRemove) remove(stored, libraryRoot);
  return kept;
}

}  // namespace kivo

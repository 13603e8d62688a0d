#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/app_database.h"
#include "foundation/error.h"

namespace kivo {

// The backend a library syncs through, as sync_control.backend stores it.
enum class SyncBackend { none, cloudflare, cloudkit };

std::string_view syncBackendName(SyncBackend backend) noexcept;
// Exactly "none", "cloudflare" or "cloudkit"; nullopt for any other text.
std::optional<SyncBackend> syncBackend(std::string_view name) noexcept;

class SyncAccountDetachError : public Error {
 public:
  enum class Kind {
    backendMismatch,
    backupNotVerified,
    nothingToDetach,
    applying,
    privacyTransitionInProgress
  };

  static SyncAccountDetachError backendMismatch(SyncBackend expected, SyncBackend actual);
  explicit SyncAccountDetachError(Kind kind);

  Kind kind() const noexcept { return kind_; }
  // For backendMismatch: the caller's backend and the stored one.
  SyncBackend expected() const noexcept { return expected_; }
  SyncBackend actual() const noexcept { return actual_; }
  friend bool operator==(const SyncAccountDetachError& a,
                         const SyncAccountDetachError& b) noexcept {
    return a.kind_ == b.kind_ && a.expected_ == b.expected_ && a.actual_ == b.actual_;
  }

 private:
  SyncAccountDetachError(Kind kind, SyncBackend expected, SyncBackend actual);
  Kind kind_;
  SyncBackend expected_ = SyncBackend::none;
  SyncBackend actual_ = SyncBackend::none;
};

// Unbinds a library from its sync backend in one write transaction: every trace of the sync
// account goes (remote state, queues, cursor, caches, account id) and the notes stay. It runs
// only with a catalogued backup, the backend the caller expects, no remote changes being
// applied and no lock or unlock half done; any failure rolls everything back.
struct SyncAccountDetach {
  SyncAccountDetach() = delete;

  struct Result {
    // The files the deleted rows named, as the rows store them (relative paths), for the caller
    // to remove after the commit: CloudKit's pinned assets, then its sealed payloads (inside
    // the pinned-copies folder)...
    std::vector<std::string> pinnedFilesToRemove;
    // ...and the blob cache's files (inside the library folder).
    std::vector<std::string> cachedFilesToRemove;
    bool operator==(const Result&) const = default;
  };

  // SyncAccountDetachError, or the database's error unchanged.
  static Result detach(const AppDatabase& database, SyncBackend backend, std::string_view backupID);
  // After the commit: removes each listed file that is a regular file inside its folder
  // (`pinnedFolder`, `libraryRoot`) on a relative path that does not leave it and passes no
  // symbolic link below it; missing ones count as removed, and a pinned record's folder left
  // empty goes too. The paths kept, each logged.
  static std::vector<std::string> removeFiles(const Result& result,
                                              const std::filesystem::path& pinnedFolder,
                                              const std::filesystem::path& libraryRoot);
};

}  // namespace kivo

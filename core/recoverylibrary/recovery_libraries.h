#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "db/app_database.h"
#include "foundation/app_paths.h"
#include "foundation/sync_recovery_library.h"

namespace kivo {

// The recovery-library operations that open databases and backups, over the file rules of
// SyncRecoveryLibrary. They keep no state and take no lock; each may run long (off the main
// thread). Errors are RecoveryLibraryError and whatever the files, the database or the backup
// throw, unchanged.
struct RecoveryLibraries {
  RecoveryLibraries() = delete;

  // Proves the library opens before a launch is sent to it: a regular, non-empty database file
  // with a migration history that reads through one read-only connection and passes
  // "PRAGMA quick_check"; then opened normally (pending migrations run) with a new watch epoch.
  static void checkLibrary(const AppPaths& library);
  // Makes the prepared library the active selection of its origin. Nothing of a failed select
  // stays: a selection written before a failed check is put back as it was.
  static void select(const PreparedRecoveryLibrary& prepared);
  // Removes the origin's active selection once the origin passed checkLibrary; keeps the
  // prepared selection and the recovery folder.
  static void returnToOrigin(const AppPaths& library);

  struct CreateOptions {
    // Parent of the private folders the backups are unpacked in.
    std::filesystem::path temporaryDirectory;
    // Runs on the copy after its restore, before its own backup; tests change the copy there.
    std::function<void(const AppDatabase& copy)> afterRestore;
  };
  static CreateOptions defaultCreateOptions();
  // A verified copy of `library`'s origin restored from `backup` (a portable backup of the open
  // library) into the new sibling "<origin>-Recovery-<id>", then named by the origin's prepared
  // selection. Any failure after the folder was made removes it; the origin receives only that
  // one selection file.
  static PreparedRecoveryLibrary create(const AppPaths& library,
                                        const std::filesystem::path& backup,
                                        const CreateOptions& options = defaultCreateOptions());

  // Each file of a backup's manifest with its digest, where note records and the library
  // metadata count by their content (keys and attachment order aside). Unpacks in a private
  // "recovery-verify-" folder under `temporaryDirectory`, removed on every outcome.
  using Fingerprint = std::map<std::string, std::string>;
  static Fingerprint backupFingerprint(const std::filesystem::path& backup,
                                       const std::filesystem::path& temporaryDirectory);
};

}  // namespace kivo

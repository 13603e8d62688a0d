#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "crypto/symmetric_key.h"
#include "db/app_database.h"
#include "db/connection.h"
#include "sync/sync_payloads.h"

namespace kivo {

struct CloudEnableCleanup {
  // Initial marks removed: the cloud already holds the same content.
  std::int64_t cleared = 0;
  // Initial marks left for upload.
  std::int64_t kept = 0;
  bool operator==(const CloudEnableCleanup&) const = default;
};

// The library's side of switching iCloud sync on: the switch, the marks that put every synced
// row up for upload once, and their removal where the cloud already holds the same content.
// Each operation is one read or one write of its own.
struct CloudFirstRun {
  CloudFirstRun() = delete;

  // Called at the clean-up's crash point; may throw to stop there.
  using Crash = std::function<void(std::string_view label)>;

  static bool readSyncEnabled(const AppDatabase& db);
  static bool readSwitchedOn(const AppDatabase& db);
  static void setSwitchedOn(const AppDatabase& db, bool on);
  static void disableSyncControl(const AppDatabase& db);
  // The getting-started notes the user deleted, as recorded before the first download.
  static std::set<std::string> readDeletedStarters(const AppDatabase& db);
  static void recordDeletedStarters(const AppDatabase& db);
  // Whether every stored remote version is held back by an active quarantine of its entity, or
  // waits for one of `unreadableBlobs` (blobs whose download never verifies).
  static bool onlyQuarantinedRemain(const AppDatabase& db,
                                    const std::vector<std::string>& unreadableBlobs = {});
  static std::int64_t countInitialMarks(const AppDatabase& db);
  // Turns sync on and marks every synced row once; the marks made (0 when sync was already on).
  // CloudSyncStoreError backendConflict for another backend, accountMismatch without an account.
  static std::int64_t enableAndMarkAll(const AppDatabase& db);
  static CloudEnableCleanup cleanupAfterEnable(const AppDatabase& db, const std::string& accountID,
                                               const SymmetricKey& vaultKey, const Crash& crash);
  // Whether the local attachment row is the cloud's copy.
  static bool attachmentMatchesCloud(const SyncRemoteValue& cloud, const std::string& attachmentId,
                                     Connection& c);
};

}  // namespace kivo

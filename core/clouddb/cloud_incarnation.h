#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "clouddb/cloud_payload_sealer.h"
#include "clouddb/cloud_sync_rows.h"
#include "clouddb/cloud_sync_store.h"
#include "crypto/symmetric_key.h"
#include "db/app_database.h"
#include "db/connection.h"
#include "foundation/timestamp.h"
#include "sync/sync_payloads.h"
#include "syncwire/sync_wire.h"

namespace kivo {

// This computer's payload of a dirty entity as a send seals it: a note encoded, an attachment
// from its cache, anything else as stored. SyncQueueError snapshotUnavailable while it cannot be
// read yet (a locked note, an attachment not cached).
std::optional<SyncLoadedPayload> loadLocalCloudPayload(Connection& connection,
                                                       const SyncDirty& dirty,
                                                       const std::string& accountID,
                                                       const SymmetricKey& vaultKey);

// What preparing one missing entity came to.
struct CloudRecoveryOutcome {
  enum class Kind { prepared, notPaused, mergePending, fenced, unavailable };
  Kind kind = Kind::notPaused;
  // `prepared` only.
  std::string attemptId;
  std::string inc;

  static CloudRecoveryOutcome prepared(std::string attemptId, std::string inc) {
    return {Kind::prepared, std::move(attemptId), std::move(inc)};
  }
  static CloudRecoveryOutcome of(Kind kind) { return {kind, {}, {}}; }
  bool operator==(const CloudRecoveryOutcome&) const = default;
};

// Prepares the entities the cloud lost (ck_missing) to be created anew: each one's current local
// content, or a deletion marker, sealed under a fresh incarnation as one prepared send, in one
// write transaction that also removes its missing row. Holds no state that changes.
class CloudIncarnation {
 public:
  using DateSource = std::function<Timestamp()>;
  using IncarnationSource = std::function<std::string()>;

  // A generator that keeps repeating old incarnations gives up after this many draws rather
  // than hold the single writer for ever.
  static constexpr int maxIncarnationDraws = 1000;

  // Without `newIncarnation`, newIncarnationID.
  CloudIncarnation(AppDatabase database, CloudSyncStore store, std::string accountID,
                   SymmetricKey vaultKey, DateSource clock, IncarnationSource newIncarnation = {});

  // One outcome per missing row, in the store's order. The first error ends the run; entities
  // prepared before it stay prepared.
  std::vector<std::pair<CloudEntityRef, CloudRecoveryOutcome>> prepareAllMissing() const;
  // Inside the caller's write transaction. Read, load, seal and store errors are thrown;
  // CloudSyncStoreError incarnationReused when no fresh incarnation came in
  // maxIncarnationDraws draws.
  CloudRecoveryOutcome prepareEntity(Connection& connection, const CloudEntityRef& entity,
                                     SyncEntityType type) const;

 private:
  std::string freshIncarnation(const CloudBasePair& base, const CloudMissingRow& missing) const;

  AppDatabase database_;
  CloudSyncStore store_;
  std::string accountID_;
  SymmetricKey vaultKey_;
  CloudPayloadSealer sealer_;
  DateSource clock_;
  IncarnationSource newIncarnation_;
};

}  // namespace kivo

#pragma once

#include <string>

#include "crypto/symmetric_key.h"
#include "db/connection.h"
#include "sync/sync_payloads.h"

namespace kivo {

// Publishes local changes to iCloud.
class CloudPublisher {
 public:
  // The cloud entity id of a dirty row, remembered in sync_entity_state the first time, so an
  // entity keeps it when its natural key changes or it is deleted. A new tag row with the path
  // of an old one takes the old row's id over. Runs inside the caller's write; database errors
  // pass through.
  static std::string entityID(const SyncDirty& dirty, const SymmetricKey& vaultKey,
                              Connection& connection);
};

}  // namespace kivo

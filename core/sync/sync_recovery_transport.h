#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sync/account_keys.h"
#include "sync/sync_transport_records.h"

namespace kivo {

// How a change of the recovery key reads and replaces the account's key bundle.
class SyncRecoveryTransport {
 public:
  virtual ~SyncRecoveryTransport() = default;
  virtual SyncKeyBundle fetchKeyBundle() = 0;
  // The new revision, `parentRevision` + 1. `recoveryLocator` is the new recovery key's
  // (AccountKeys::recoveryLocator), so that a new device finds the account by the key.
  virtual std::int64_t storeKeyBundle(
      const AccountKeyEnvelope& envelope, std::int64_t parentRevision,
      const std::optional<std::string>& recoveryLocator = std::nullopt) = 0;
};

}  // namespace kivo

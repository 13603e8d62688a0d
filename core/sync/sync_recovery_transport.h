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
  // (AccountKeys::recoveryLocator), so that a new device finds the account by the key;
  // `recoverySignature` the recovery key's proof of a first signature over an envelope stored
  // before envelopes were signed (AccountKeys::adoptionProof).
  virtual std::int64_t storeKeyBundle(
      const AccountKeyEnvelope& envelope, std::int64_t parentRevision,
      const std::optional<std::string>& recoveryLocator = std::nullopt,
      const std::optional<std::string>& recoverySignature = std::nullopt) = 0;
};

}  // namespace kivo

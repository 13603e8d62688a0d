#pragma once

#include <cstdint>

#include "sync/account_keys.h"
#include "sync/sync_transport_records.h"

namespace kivo {

// How a change of the recovery key reads and replaces the account's key bundle.
class SyncRecoveryTransport {
 public:
  virtual ~SyncRecoveryTransport() = default;
  virtual SyncKeyBundle fetchKeyBundle() = 0;
  // The new revision, `parentRevision` + 1.
  virtual std::int64_t storeKeyBundle(const AccountKeyEnvelope& envelope,
                                      std::int64_t parentRevision) = 0;
};

}  // namespace kivo
